// The prompt builder in Chromium: list operations as a table, tab chips,
// the counter, Save & Close; and the screenshots of both views.
import { test as base, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, standInShell, closeBrowser, screenshotPath } from './harness.js';
import { openMain, MAIN_SIZE, pauseSoon } from './mainPage.js';

after(closeBrowser);

// A fault shows as a failure, not as a run that waits for ever.
const test = (name, fn) => base(name, { timeout: 300_000 }, fn);

const P = (id, title = id) => ({ id, title, prompt: `${title} text` });
const tabsOf = (list) => [
  { id: 'a', name: 'Work', prompts: list.map((x) => P(x)) },
  { id: 'b', name: 'Other', prompts: [] },
];

async function builder(list = ['x', 'y', 'z'], { language = 'en', theme = 'dark', tabs } = {}) {
  const b = await launchBrowser();
  const shell = standInShell({ replies: { 'autostart:is_enabled': false, check_nav: 'builder' } });
  const opened = await openMain(b, shell, {
    settings: { language, theme },
    storage: { mp_prompt_tabs: tabs ?? tabsOf(list), mp_active_tab: 'a' },
  });
  await opened.page.getByRole('heading', { name: 'INSTRUCTIONS' }).waitFor();
  return { shell, ...opened };
}

const listTitles = (page) => page.locator('.recipe-item').allInnerTexts();
const storedTitles = (page) =>
  page.evaluate(() => JSON.parse(localStorage.getItem('mp_prompt_tabs'))[0].prompts.map((p) => p.title));
const editorTitle = async (page) =>
  (await page.locator('#edit-title').count()) ? page.locator('#edit-title').inputValue() : null;
const selected = (page) => page.locator('.recipe-item[aria-current="true"]').allInnerTexts();

test('list operations', async (t) => {
  const btn = (page, name) => page.getByRole('button', { name, exact: true });
  // [name, prompts, actions, stored titles, selected title, editor title (null: hint), status]
  const cases = [
    ['select stores the edit', ['x', 'y'], async (p) => { await p.locator('#edit-title').fill('x2'); await p.locator('.recipe-item').nth(1).click(); }, ['x2', 'y'], 'y', 'y', ''],
    ['add', ['x'], async (p) => btn(p, '+ Add New').click(), ['x', 'New Prompt'], 'New Prompt', 'New Prompt', ''],
    ['duplicate carries the edit', ['x', 'y'], async (p) => { await p.locator('#edit-title').fill('e'); await btn(p, 'Duplicate').click(); }, ['e', 'e (copy)', 'y'], 'e (copy)', 'e (copy)', 'Duplicated.'],
    ['delete the last', ['x', 'y'], async (p) => { await p.locator('.recipe-item').nth(1).click(); await btn(p, 'Delete').click(); }, ['x'], 'x', 'x', 'Deleted.'],
    ['delete the only one', ['x'], async (p) => btn(p, 'Delete').click(), [], null, null, ''],
    ['down follows the prompt', ['x', 'y'], async (p) => btn(p, 'Move down').click(), ['y', 'x'], 'x', 'x', ''],
    ['up on the first stores nothing', ['x', 'y'], async (p) => { await p.locator('#edit-title').fill('no'); await btn(p, 'Move up').click(); }, ['x', 'y'], 'x', 'no', ''],
    ['save', ['x'], async (p) => { await p.locator('#edit-prompt').fill('new text'); await btn(p, 'Save').click(); }, ['x'], 'x', 'x', '✓ Saved!'],
    ['another tab drops the edit', ['x'], async (p) => { await p.locator('#edit-title').fill('lost'); await p.getByRole('tab', { name: 'Other' }).click(); }, ['x'], null, null, ''],
  ];
  for (const [name, list, act, stored, sel, title, status] of cases) {
    await t.test(name, async () => {
      const { page } = await builder(list);
      // The clock stands still, so no status line clears while the row is read;
      // one millisecond runs the zero-delay step of add, duplicate and delete.
      await pauseSoon(page);
      await act(page);
      await page.clock.runFor(1);
      if (!name.startsWith('another')) assert.deepEqual(await listTitles(page), stored);
      assert.deepEqual(await storedTitles(page), stored);
      assert.deepEqual(await selected(page), sel === null ? [] : [sel]);
      assert.equal(await editorTitle(page), title);
      if (title !== null) assert.equal(await page.locator('.status').innerText(), status);
      else await page.getByText('+ Add New →').last().waitFor();
    });
  }
});

test('switching between tabs with prompts loads the new tab and overwrites nothing', async (t) => {
  const tabs = () => [
    { id: 'a', name: 'Work', prompts: [P('x'), P('y')] },
    { id: 'b', name: 'Other', prompts: [P('p'), P('q')] },
    { id: 'c', name: 'Empty', prompts: [] },
  ];
  const allStored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('mp_prompt_tabs')).map((t) => t.prompts.map((p) => p.title)));
  const btn = (page, name) => page.getByRole('button', { name, exact: true });
  // [name, chips clicked in order, then, editor title, selected title]
  const cases = [
    ['to a full tab', ['Other'], null, 'p', 'p'],
    ['then another prompt', ['Other'], (p) => p.locator('.recipe-item').nth(1).click(), 'q', 'q'],
    ['then Save', ['Other'], (p) => btn(p, 'Save').click(), 'p', 'p'],
    ['then Add', ['Other'], (p) => btn(p, '+ Add New').click(), 'New Prompt', 'New Prompt'],
    ['then down', ['Other'], (p) => btn(p, 'Move down').click(), 'p', 'p'],
    ['and back', ['Other', 'Work'], (p) => p.locator('.recipe-item').nth(1).click(), 'y', 'y'],
    ['from an empty tab to a full one', ['Empty', 'Other'], null, 'p', 'p'],
  ];
  for (const [name, chips, then, title, sel] of cases) {
    await t.test(name, async () => {
      const { page } = await builder([], { tabs: tabs() });
      await pauseSoon(page);
      for (const chip of chips) await page.getByRole('tab', { name: chip }).click();
      if (then) await then(page);
      await page.clock.runFor(1);
      assert.equal(await editorTitle(page), title);
      assert.deepEqual(await selected(page), [sel]);
      const stored = await allStored(page);
      const want = tabs().map((t) => t.prompts.map((p) => p.title));
      if (name === 'then Add') want[1].push('New Prompt');
      if (name === 'then down') want[1] = ['q', 'p'];
      assert.deepEqual(stored, want);
    });
  }
});

test('tab chips by keyboard: arrows move among them, only the active one is in the tab order', async () => {
  const tabs = [
    { id: 'a', name: 'Work', prompts: [P('x')] },
    { id: 'b', name: 'Other', prompts: [P('p')] },
    { id: 'c', name: 'Third', prompts: [] },
  ];
  const { page } = await builder([], { tabs });
  const focused = () => page.evaluate(() => document.activeElement?.textContent);
  await page.getByRole('tab', { name: 'Work' }).focus();
  // [key, tab then active and focused]
  for (const [key, name] of [['ArrowRight', 'Other'], ['ArrowRight', 'Third'], ['ArrowRight', 'Work'], ['ArrowLeft', 'Third'], ['Home', 'Work'], ['End', 'Third']]) {
    await page.keyboard.press(key);
    await page.getByRole('tab', { name, selected: true }).waitFor();
    assert.equal(await focused(), name, key);
  }
  // Tab leaves the row: past the active chip's × to the next control, no inactive chip or ×.
  const order = await page.evaluate(() =>
    [...document.querySelectorAll('.tabs button')].filter((b) => b.tabIndex >= 0).map((b) => b.getAttribute('aria-label') ?? b.textContent));
  assert.deepEqual(order, ['Third', 'Delete Tab: Third', '+ Tab']);
});

test('layout: the builder at 420×420 and with many rows of tabs, the settings separator', async (t) => {
  const b = await launchBrowser();
  const many = Array.from({ length: 40 }, (_, i) => ({ id: `t${i}`, name: `Tab number ${i + 1}`, prompts: i === 0 ? [P('x', 'A prompt with a title'), P('y')] : [] }));
  // [name, viewport, tabs]
  const cases = [
    ['builder-420', { width: 420, height: 420 }, tabsOf(['x', 'y'])],
    ['builder-many-tabs', MAIN_SIZE, many],
    ['builder-many-tabs-420', { width: 420, height: 420 }, many],
  ];
  for (const theme of ['dark', 'light']) {
    for (const [name, viewport, tabs] of cases) {
      await t.test(`${name} ${theme}`, async () => {
        const shell = standInShell({ replies: { 'autostart:is_enabled': false, check_nav: 'builder' } });
        const { page, context } = await openMain(b, shell, {
          viewport,
          settings: { language: 'en', theme },
          storage: { mp_prompt_tabs: tabs, mp_active_tab: tabs[0].id },
        });
        await page.locator('#edit-prompt').waitFor();
        await page.locator('.body').evaluate((e) => e.scrollTo(0, e.scrollHeight));
        const box = (sel) => page.locator(sel).evaluate((e) => e.getBoundingClientRect().toJSON());
        const [area, counter, actions, body] = await Promise.all(['#edit-prompt', '.counter', '.actions', '.body'].map(box));
        assert.ok(area.bottom <= counter.top + 0.5, 'the counter is under the text area');
        assert.ok(counter.bottom <= actions.top + 0.5, 'the buttons are under the counter');
        assert.ok(actions.bottom <= body.bottom + 0.5 && body.bottom <= viewport.height + 0.5, 'the buttons are on screen');
        assert.ok(area.height >= 99.5, 'the text area keeps its height');
        for (const label of ['Save', 'Save & Close']) {
          const clipped = await page.getByRole('button', { name: label, exact: true }).evaluate((e) => e.scrollWidth > e.clientWidth);
          assert.equal(clipped, false, `${label} is not clipped`);
        }
        await page.screenshot({ path: screenshotPath(`main-${name}-${theme}`), animations: 'disabled' });
        await context.close();
      });
    }
    await t.test(`settings separator ${theme}`, async () => {
      const shell = standInShell({ replies: { 'autostart:is_enabled': false } });
      const { page, context } = await openMain(b, shell, { settings: { language: 'en', theme } });
      const sep = page.locator('.content > .separator');
      assert.equal(await sep.evaluate((e) => e.getBoundingClientRect().height), 1);
      await sep.evaluate((e) => e.scrollIntoView({ block: 'center' }));
      await page.screenshot({ path: screenshotPath(`main-settings-separator-${theme}`), animations: 'disabled' });
      // A switch reached by keyboard shows where the focus is.
      await page.getByRole('checkbox').first().focus();
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Tab');
      await page.screenshot({ path: screenshotPath(`main-settings-switch-focus-${theme}`), animations: 'disabled' });
      await context.close();
    });
  }
});

test('status line clears after 2000 ms', async () => {
  const { page } = await builder(['x', 'y']);
  await pauseSoon(page);
  await page.getByRole('button', { name: 'Duplicate' }).click();
  await page.clock.runFor(1);
  const line = page.locator('.status', { hasText: 'Duplicated.' });
  await line.waitFor();
  await page.clock.runFor(1998);
  assert.equal(await line.count(), 1);
  await page.clock.runFor(2);
  await line.waitFor({ state: 'detached' });
});

test('tab chips: rename, add, delete', async () => {
  const { page } = await builder(['x']);
  const chip = page.getByRole('tab', { name: 'Other' });
  await chip.dblclick();
  const input = page.getByRole('textbox', { name: 'Tab name' });
  await input.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Tab name');
  await input.fill('  Renamed  ');
  await input.press('Enter');
  await page.getByRole('tab', { name: 'Renamed', selected: true }).waitFor();

  // Blanks keep the name; losing the focus ends a rename too.
  await page.getByRole('tab', { name: 'Renamed' }).dblclick();
  await input.fill('   ');
  await page.locator('.editor').click();
  await page.getByRole('tab', { name: 'Renamed' }).waitFor();
  // A second rename works after the first.
  await page.getByRole('tab', { name: 'Renamed' }).dblclick();
  await input.fill('Again');
  await input.blur();
  await page.getByRole('tab', { name: 'Again' }).waitFor();

  await page.getByRole('button', { name: '+ Tab' }).click();
  await page.getByRole('tab', { name: 'New Tab', selected: true }).waitFor();
  assert.deepEqual(await page.getByRole('tab').allInnerTexts(), ['Work', 'Again', 'New Tab']);
  await page.getByText('+ Add New →').first().waitFor();

  // × deletes without selecting; the last tab has none.
  await page.getByRole('tab', { name: 'Work' }).click();
  await page.getByRole('button', { name: 'Delete Tab: New Tab' }).click();
  await page.getByRole('button', { name: 'Delete Tab: Again' }).click();
  assert.deepEqual(await page.getByRole('tab').allInnerTexts(), ['Work']);
  assert.equal(await page.getByRole('button', { name: /^Delete Tab/ }).count(), 0);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('mp_prompt_tabs')).map((t) => t.name));
  assert.deepEqual(stored, ['Work']);
});

test('counter in UTF-16 units, titles as text', async () => {
  const { page } = await builder([], { tabs: [{ id: 'a', name: 'Work', prompts: [{ id: '1', title: '<img src=x onerror=alert(1)>', prompt: 'ab' }] }] });
  const counter = page.getByText(/\d+ characters/);
  assert.equal(await counter.innerText(), '2 characters');
  await page.locator('#edit-prompt').fill('a😀');
  assert.equal(await counter.innerText(), '3 characters');
  assert.deepEqual(await listTitles(page), ['<img src=x onerror=alert(1)>']);
  assert.equal(await page.locator('img').count(), 0);
});

test('Save & Close stores, shows the toast and hides the window', async () => {
  const { shell, page } = await builder(['x']);
  await page.locator('#edit-title').fill('closed');
  await page.getByRole('button', { name: 'Save & Close' }).click();
  await shell.call('window:hide');
  assert.deepEqual(await storedTitles(page), ['closed']);
  await page.getByRole('status').filter({ hasText: '✓ Saved!' }).waitFor();
  assert.equal(await page.locator('.status').innerText(), '');
});

test('screenshots: both views, both themes, French and English, at the window size', async (t) => {
  const b = await launchBrowser();
  for (const theme of ['dark', 'light']) {
    for (const language of ['fr', 'en']) {
      await t.test(`${theme} ${language}`, async () => {
        for (const view of ['settings', 'builder']) {
          const shell = standInShell({ replies: { 'autostart:is_enabled': true, check_nav: view } });
          const { page, context } = await openMain(b, shell, {
            settings: { theme, language, mouseHotkey: 'Ctrl+Alt+XButton1' },
          });
          await page.getByRole('button', { name: view === 'settings' ? 'Settings' : 'Prompts' }).waitFor();
          await page.waitForFunction((v) => (v === 'builder' ? !!document.querySelector('#edit-title') : !!document.querySelector('.accent-bar')), view);
          // Nothing sticks out of the window sideways.
          const overflow = await page.evaluate(() =>
            [...document.querySelectorAll('button, input, select, textarea, label, .tab-chip')]
              .filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > window.innerWidth + 0.5)
              .map((e) => e.outerHTML.slice(0, 80)),
          );
          assert.deepEqual(overflow, []);
          assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
          await page.screenshot({ path: screenshotPath(`main-${view}-${theme}-${language}`), animations: 'disabled' });
          if (view === 'settings') {
            await page.locator('.content').evaluate((e) => e.scrollTo(0, e.scrollHeight));
            await page.screenshot({ path: screenshotPath(`main-settings-${theme}-${language}-end`), animations: 'disabled' });
          }
          await context.close();
        }
      });
    }
  }
  assert.equal(MAIN_SIZE.width, 600);
});

test('a prompt past the storage quota is not shown saved, stays in the editor, and is said in both themes', async () => {
  const { shell, page } = await builder(['x', 'y']);
  const big = 6_000_000;
  await page.locator('#edit-prompt').evaluate((e, n) => {
    // Lines, as pasted text has them (one 6-million-letter line takes the engine minutes to lay out).
    e.value = ('y'.repeat(79) + String.fromCharCode(10)).repeat(n / 80);
    e.dispatchEvent(new Event('input', { bubbles: true }));
  }, big);
  // Held, so that the toast stays however long the engine takes.
  await pauseSoon(page, 15_000);
  await page.getByRole('button', { name: 'Save', exact: true }).click({ timeout: 120_000 });
  const alert = page.getByRole('alert').filter({ hasText: '✗ Not saved: the storage is full' });
  await alert.waitFor({ timeout: 120_000 });
  // Said by the Save itself too, once it has asked the disk.
  await page.locator('.toast').filter({ hasText: '✗ Not saved: the storage is full' }).waitFor({ timeout: 120_000 });
  assert.equal(await page.locator('.status').innerText(), '', 'no "saved"');
  assert.equal(await page.locator('#edit-prompt').evaluate((e) => e.value.length), big, 'the edit stays');
  for (const theme of ['dark', 'light']) {
    await page.evaluate((theme) => document.documentElement.setAttribute('data-theme', theme), theme);
    await page.screenshot({ path: screenshotPath(`main-builder-not-stored-${theme}`), animations: 'disabled', timeout: 120_000 });
  }
  // A later edit of another prompt is not shown saved either, and Save & Close leaves the window open.
  await page.locator('.recipe-item').nth(1).click({ timeout: 120_000 });
  await page.locator('#edit-title').fill('renamed');
  await page.getByRole('button', { name: 'Save & Close' }).click();
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  assert.equal(await page.locator('.status').innerText(), '');
  assert.equal(shell.calls.some((c) => c.cmd === 'window:hide'), false);
  // Shortened, everything is stored at once.
  await page.locator('.recipe-item').nth(0).click({ timeout: 120_000 });
  await page.locator('#edit-prompt').fill('short', { timeout: 120_000 });
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('.status').filter({ hasText: '✓ Saved!' }).waitFor({ timeout: 120_000 });
  await alert.waitFor({ state: 'detached' });
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('mp_prompt_tabs'))[0].prompts);
  assert.deepEqual(stored.map((p) => [p.title, p.prompt]), [['x', 'short'], ['renamed', 'y text']]);
});
