// Stored data in the real program: damaged prompt tabs repaired at load (the
// builder opens, the menu draws, the repaired list is stored back), a prompt
// past the storage's quota not shown as saved, and a full disk under the
// data folder (a small tmpfs in the test's own mount namespace) said before
// "saved".
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Desktop, openPages, startKelvo, waitFor } from './harness.js';
import { setUpPages } from './overlay_kit.js';
import { promptsVersion } from '../../web/src/lib/defaultPrompts.js';

const P = (id, title = `T${id}`) => ({ id, title, prompt: `P${id}` });
const settings = { provider: 'Ollama', providers: { Ollama: { name: 'Ollama', apiUrl: 'http://127.0.0.1:9/v1', apiKey: '', model: 'm' } }, language: 'en' };

async function clickButton(page, text) {
  return page.eval(`(() => { const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === ${JSON.stringify(text)});
    if (!b) return false; b.click(); return true; })()`);
}

describe('stored data in a running Kelvo', () => {
  let desktop, kelvo, main, overlay, dataDir;

  before(async () => {
    desktop = await Desktop.start();
    // The data folder on a small file system of its own, to be filled.
    dataDir = path.join(desktop.home, '.local/share/com.kelvo.app');
    fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=48m,mode=0700', 'tmpfs', dataDir]);
    kelvo = await startKelvo(desktop);
    ({ main, overlay } = await openPages(kelvo));
  });

  after(async () => {
    main?.close();
    overlay?.close();
    // The program goes first: its files keep the mount busy, and the home goes with the desktop.
    await kelvo?.stop();
    if (dataDir) execFileSync('umount', ['-l', dataDir]);
    await desktop?.stop();
  });

  const builderShows = () => main.eval(`(() => {
    const b = [...document.querySelectorAll('.nav-tab, button')].find((e) => e.textContent.trim() === 'Prompts');
    b?.click();
    return !!document.querySelector('#edit-title') || !!document.querySelector('.hint');
  })()`);

  it('repairs each damaged shape of the stored tabs: the builder opens, the menu draws, the list is stored back', async () => {
    const ok = { id: 'a', name: 'A', prompts: [P('1'), P('2')] };
    // [name, stored list, the prompts the menu shows]
    const shapes = [
      ['a tab that is null', [null, ok], ['T1', 'T2']],
      ['a prompt that is null', [{ ...ok, prompts: [null, P('1')] }], ['T1']],
      ['repeated tab ids', [ok, { ...ok, name: 'B' }], ['T1', 'T2']],
      ['a missing tab id', [{ name: 'A', prompts: [P('1')] }], ['T1']],
      ['repeated prompt ids', [{ ...ok, prompts: [P('1'), P('1', 'again')] }], ['T1', 'again']],
      ['a missing prompt id', [{ ...ok, prompts: [{ title: 'no id', prompt: 'x' }, P('1')] }], ['no id', 'T1']],
      ['names, titles and texts of another type', [{ id: 'a', name: 7, prompts: [{ id: '1', title: 12, prompt: null }] }], ['12']],
    ];
    for (const [name, stored, shown] of shapes) {
      await setUpPages({ main, overlay }, { mp_settings: settings, mp_prompt_tabs: JSON.stringify(stored), mp_prompts_version: String(promptsVersion) });
      await waitFor(`${name}: the builder`, builderShows, 20000);
      const kept = await main.eval(`JSON.parse(localStorage.getItem('mp_prompt_tabs'))`);
      assert.ok(kept.every((t) => t && typeof t.id === 'string' && t.id !== '' && typeof t.name === 'string'), name);
      assert.equal(new Set(kept.map((t) => t.id)).size, kept.length, `${name}: tab ids`);
      for (const t of kept) assert.equal(new Set(t.prompts.map((p) => p.id)).size, t.prompts.length, `${name}: prompt ids`);
      // The overlay's menu, opened as the hotkey opens it.
      desktop.x('xdotool', ['key', '--delay', '40', 'ctrl+shift+alt+k']);
      await waitFor(`${name}: the menu`, async () => (await overlay.eval(`document.querySelectorAll('.entry-title').length`)) > 0, 20000);
      const titles = await overlay.eval(`[...document.querySelectorAll('.entry-title')].map((e) => e.textContent)`);
      assert.equal(titles.length, shown.length, `${name}: ${JSON.stringify(titles)}`);
      assert.deepEqual(titles, shown, name);
      await overlay.eval(`(window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true })), true)`);
      await waitFor(`${name}: the menu closed`, async () => (await overlay.eval(`document.querySelectorAll('.entry').length`)) === 0, 20000);
    }
  });

  it('does not show a 6-million-character prompt as saved, and keeps it in the editor', async () => {
    await setUpPages({ main, overlay }, { mp_settings: settings, mp_prompt_tabs: JSON.stringify([{ id: 'a', name: 'A', prompts: [P('1')] }]), mp_prompts_version: String(promptsVersion) });
    await waitFor('the builder', builderShows, 20000);
    await main.eval(`(() => { const e = document.querySelector('#edit-prompt'); e.value = ('y'.repeat(79) + String.fromCharCode(10)).repeat(75000); e.dispatchEvent(new Event('input', { bubbles: true })); return true; })()`, 120000);
    assert.equal(await clickButton(main, 'Save'), true);
    // Said by the Save itself (its toast), not only by the standing alert.
    await waitFor('the refusal said', () => main.eval(`document.querySelector('.toast')?.textContent.includes('✗ Not saved: the storage is full') ?? false`), 60000);
    assert.equal(await main.eval(`document.querySelector('[role=alert]').textContent`), '✗ Not saved: the storage is full');
    assert.equal(await main.eval(`document.querySelector('.status').textContent`), '');
    assert.equal(await main.eval(`document.querySelector('#edit-prompt').value.length`), 6000000);
    await main.eval(`(() => { const e = document.querySelector('#edit-prompt'); e.value = 'short'; e.dispatchEvent(new Event('input', { bubbles: true })); return true; })()`);
    assert.equal(await clickButton(main, 'Save'), true);
    await waitFor('saved', () => main.eval(`document.querySelector('.status').textContent.includes('Saved')`), 60000);
    assert.equal(await main.eval(`JSON.parse(localStorage.getItem('mp_prompt_tabs'))[0].prompts[0].prompt`), 'short');
  });

  it('says the data folder’s disk is full instead of "saved", and saves again once there is room', async () => {
    const filler = path.join(dataDir, 'filler');
    try {
      execFileSync('dd', ['if=/dev/zero', `of=${filler}`, 'bs=1M'], { stdio: 'ignore' });
    } catch {
      // stops at the end of the space, as meant
    }
    await waitFor('the last status gone', async () => (await main.eval(`document.querySelector('.status').textContent`)) === '');
    assert.equal(await clickButton(main, 'Save'), true);
    await waitFor('the full disk said', () => main.eval(`document.body.innerText.includes("The disk that holds Kelvo's data is full")`), 30000);
    assert.equal(await main.eval(`document.querySelector('.status').textContent`), '');
    await waitFor('the log line', () => fs.readFileSync(path.join(dataDir, 'logs/Kelvo.log'), 'utf8').includes('The disk of the data folder is full'));
    fs.rmSync(filler);
    assert.equal(await clickButton(main, 'Save'), true);
    await waitFor('saved', () => main.eval(`document.querySelector('.status').textContent.includes('Saved')`), 30000);
    await waitFor('the warning gone', async () => !(await main.eval(`document.body.innerText.includes("The disk that holds Kelvo's data is full")`)));
  });
});
