// The main window's root in Chromium: start-up registrations, navigation,
// the delayed sends to the overlay, the prompts-update question, the themes.
import { test as base, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, standInShell, closeBrowser, screenshotPath } from './harness.js';
import { openMain, soon, pauseSoon } from './mainPage.js';

after(closeBrowser);

// A fault shows as a failure, not as a run that waits for ever.
const test = (name, fn) => base(name, { timeout: 300_000 }, fn);

async function mainPage({ settings = {}, storage, replies = {} } = {}) {
  const b = await launchBrowser();
  const shell = standInShell({ replies: { 'autostart:is_enabled': false, ...replies } });
  const opened = await openMain(b, shell, { settings: { language: 'en', ...settings }, storage });
  return { shell, ...opened };
}

const emits = (shell, event) => shell.calls.filter((c) => c.cmd === 'event:emit' && c.args.event === event);
const settingsShown = (page) => page.getByRole('heading', { name: 'AI PROVIDER' });
const builderShown = (page) => page.getByRole('heading', { name: 'INSTRUCTIONS' });

test('load: stored triggers registered in order, then navigate, then the poll', async (t) => {
  // [stored mouse trigger, expected start-up commands]
  const cases = [
    ['', ['register_hotkey', 'event:listen navigate', 'check_nav']],
    ['Ctrl+XButton2', ['register_hotkey', 'register_mouse_hotkey', 'event:listen navigate', 'check_nav']],
  ];
  for (const [mouseHotkey, want] of cases) {
    await t.test(mouseHotkey || 'no mouse trigger', async () => {
      const { shell } = await mainPage({ settings: { hotkey: 'Ctrl+Alt+J', mouseHotkey } });
      const seen = shell.calls
        .filter((c) => ['register_hotkey', 'register_mouse_hotkey', 'check_nav'].includes(c.cmd) || (c.cmd === 'event:listen' && c.args.event === 'navigate'))
        .map((c) => (c.cmd === 'event:listen' ? 'event:listen navigate' : c.cmd));
      assert.deepEqual(seen.slice(0, want.length), want);
      assert.deepEqual(shell.calls.find((c) => c.cmd === 'register_hotkey').args, { hotkey: 'Ctrl+Alt+J' });
      if (mouseHotkey) assert.deepEqual(shell.calls.find((c) => c.cmd === 'register_mouse_hotkey').args, { hotkey: mouseHotkey });
    });
  }
});

test('a refused registration at load is only logged', async () => {
  const { shell, page } = await mainPage({ replies: { register_hotkey: () => { throw new Error('taken'); } } });
  await settingsShown(page).waitFor();
  assert.ok(shell.calls.some((c) => c.cmd === 'check_nav'), 'the start-up goes on');
});

test('navigation: the event and the poll', async () => {
  let pending = '';
  const { shell, page } = await mainPage({ replies: { check_nav: () => { const v = pending; pending = ''; return v; } } });
  await settingsShown(page).waitFor();
  await shell.listening(page, 'navigate');
  await shell.emit('navigate', 'elsewhere');
  await shell.emit('navigate', null);
  assert.equal(await settingsShown(page).count(), 1, 'other payloads change nothing');
  await shell.emit('navigate', 'builder');
  await builderShown(page).waitFor();
  await shell.emit('navigate', 'settings');
  await settingsShown(page).waitFor();

  // No event: the poll finds the pending name within 500 ms.
  await pauseSoon(page);
  const polls = shell.calls.filter((c) => c.cmd === 'check_nav').length;
  pending = 'builder';
  await page.clock.runFor(500);
  await builderShown(page).waitFor();
  assert.ok(shell.calls.filter((c) => c.cmd === 'check_nav').length > polls);
});

test('settings-sync: three changes 30 ms apart give one send, 80 ms after the third', async () => {
  const { shell, page } = await mainPage({ settings: { theme: 'dark' } });
  await pauseSoon(page);
  await page.clock.runFor(200); // the load's own sends are out
  const dark = page.getByRole('checkbox', { name: 'Dark Mode' });
  const before = emits(shell, 'settings-sync').length;
  await dark.click(); // light
  await page.clock.runFor(30);
  await dark.click(); // dark
  await page.clock.runFor(30);
  await dark.click(); // light
  const third = await page.evaluate(() => Date.now());
  await page.clock.runFor(79);
  assert.equal(emits(shell, 'settings-sync').length, before);
  await page.clock.runFor(1);
  await soon(shell, () => emits(shell, 'settings-sync').length === before + 1);
  const sent = emits(shell, 'settings-sync').at(-1);
  assert.equal(sent.args.payload.theme, 'light');
  assert.equal(sent.at - third, 80);
  await page.clock.runFor(500);
  assert.equal(emits(shell, 'settings-sync').length, before + 1);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
});

test('request-sync while a send is pending: an immediate pair, then the delayed send', async () => {
  const { shell, page } = await mainPage();
  await pauseSoon(page);
  await page.clock.runFor(200);
  await shell.listening(page, 'request-sync');
  await page.getByRole('checkbox', { name: 'Dark Mode' }).click();
  const s0 = emits(shell, 'settings-sync').length;
  const t0 = emits(shell, 'tabs-sync').length;
  await shell.emit('request-sync', null);
  await soon(shell, () => emits(shell, 'settings-sync').length === s0 + 1 && emits(shell, 'tabs-sync').length === t0 + 1);
  const pair = emits(shell, 'settings-sync').at(-1);
  assert.equal(pair.args.payload.theme, 'light', 'the current value');
  assert.ok(Array.isArray(emits(shell, 'tabs-sync').at(-1).args.payload));
  await page.clock.runFor(80);
  await soon(shell, () => emits(shell, 'settings-sync').length === s0 + 2);
  assert.equal(emits(shell, 'tabs-sync').length, t0 + 1, 'no tab change, no delayed tabs send');
});

test('the first sends go out 80 ms after the load without any change', async () => {
  const { shell } = await mainPage({ settings: { hotkey: 'Ctrl+Alt+J' } });
  await soon(shell, () => emits(shell, 'settings-sync').length >= 1 && emits(shell, 'tabs-sync').length >= 1);
  assert.equal(emits(shell, 'settings-sync')[0].args.payload.hotkey, 'Ctrl+Alt+J');
  assert.equal(emits(shell, 'tabs-sync')[0].args.payload[0].id, 'tab-texte');
});

test('the prompts-update question hides the pages until it is answered', async (t) => {
  const storage = { mp_prompts_version: '1', mp_prompt_tabs: [{ id: 'mine', name: 'Mine', prompts: [{ id: 'p', title: 'My prompt', prompt: 'x' }] }] };
  for (const [answer, tabName] of [['Keep my current prompts', 'Mine'], ['Replace with new defaults', 'Texte']]) {
    await t.test(answer, async () => {
      const { shell, page } = await mainPage({ storage });
      const question = page.getByRole('dialog', { name: 'New prompts available' });
      await question.waitFor();
      assert.equal(await page.getByRole('button', { name: 'Settings' }).count(), 0, 'no page under the question');
      await page.screenshot({ path: screenshotPath('main-prompts-update-question'), animations: 'disabled' });
      await shell.emit('navigate', 'builder');
      assert.equal(await builderShown(page).count(), 0);
      await page.getByRole('button', { name: answer }).click();
      await builderShown(page).waitFor();
      assert.equal(await page.getByRole('tab', { selected: true }).innerText(), tabName);
      assert.equal(await page.evaluate(() => localStorage.getItem('mp_prompts_version')), '2');
    });
  }
});

test('themes: page background and accent', async (t) => {
  // [stored theme, background, accent]
  const cases = [
    ['dark', 'rgb(13, 13, 14)', 'hsl(333, 88%, 81%)'],
    ['light', 'rgb(250, 250, 250)', 'hsl(78, 100%, 42%)'],
    ['sepia', 'rgb(250, 250, 250)', 'hsl(78, 100%, 42%)'],
  ];
  for (const [theme, bg, accent] of cases) {
    await t.test(theme, async () => {
      const { page } = await mainPage({ settings: { theme } });
      await settingsShown(page).waitFor();
      const seen = await page.evaluate(() => ({
        attr: document.documentElement.getAttribute('data-theme'),
        bg: getComputedStyle(document.querySelector('.main-root')).backgroundColor,
        accent: getComputedStyle(document.documentElement).getPropertyValue('--accent').trim(),
      }));
      assert.deepEqual(seen, { attr: theme, bg, accent });
    });
  }
});

test('without the font service the page renders in the fallback fonts', async () => {
  const { page, blocked } = await mainPage();
  await settingsShown(page).waitFor();
  assert.ok(blocked.some((u) => u.startsWith('https://fonts.googleapis.com/')), 'the import was asked for and refused');
  const seen = await page.evaluate(async () => {
    await document.fonts.ready;
    const body = getComputedStyle(document.body);
    const button = getComputedStyle(document.querySelector('.btn'));
    return {
      family: body.fontFamily,
      size: body.fontSize,
      buttonFamily: button.fontFamily,
      weight: button.fontWeight,
      inter: document.fonts.check('13px Inter') && [...document.fonts].some((f) => f.family === 'Inter' && f.status === 'loaded'),
    };
  });
  assert.deepEqual(seen, {
    family: 'Inter, -apple-system, BlinkMacSystemFont, sans-serif',
    size: '13px',
    buttonFamily: 'Inter, sans-serif',
    weight: '600',
    inter: false,
  });
});

test('a font service that never answers does not hold the page back', async () => {
  const b = await launchBrowser();
  const shell = standInShell({ replies: { 'autostart:is_enabled': false } });
  const { page, context } = await shell.open(b, 'index', { storage: { mp_settings: { language: 'en' } }, clock: false, unanswered: (u) => u.includes('fonts.googleapis.com'), waitUntil: 'commit' });
  await settingsShown(page).waitFor({ timeout: 5000 });
  await context.close();
});

test('toast: shown 2000 ms, then gone', async () => {
  const { page } = await mainPage();
  await pauseSoon(page);
  await page.getByRole('button', { name: 'Clear History' }).click();
  const toast = page.getByRole('status').filter({ hasText: 'History cleared' });
  await toast.waitFor();
  await page.clock.runFor(1999);
  assert.equal(await toast.count(), 1);
  await page.clock.runFor(1);
  await toast.waitFor({ state: 'detached' });
});

test('text cannot be selected outside the inputs', async () => {
  const { page } = await mainPage();
  const select = await page.evaluate(() => ({
    label: getComputedStyle(document.querySelector('label')).userSelect,
    button: getComputedStyle(document.querySelector('button')).userSelect,
    input: getComputedStyle(document.querySelector('input')).userSelect,
    select: getComputedStyle(document.querySelector('select')).userSelect,
  }));
  assert.deepEqual(select, { label: 'none', button: 'none', input: 'text', select: 'text' });
});
