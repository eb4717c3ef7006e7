// The settings page in Chromium: recorders, Save, Test Connection, and the
// faults mended on the way (refused registrations, failed autostart and key
// protection, unreadable keys, text cuts, platform label, stored names).
import { test as base, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, standInShell, closeBrowser, PROTECTED_PREFIX, screenshotPath } from './harness.js';
import { openMain, storedSettings, commandsSince, pauseSoon, soon } from './mainPage.js';

after(closeBrowser);

// A fault shows as a failure, not as a run that waits for ever.
const test = (name, fn) => base(name, { timeout: 300_000 }, fn);

const seal = (t) => PROTECTED_PREFIX + Buffer.from(t, 'utf8').toString('base64');
const registered = (shell, cmd = 'register_hotkey') =>
  shell.calls.filter((c) => c.cmd === cmd && c.at !== undefined).map((c) => c.args.hotkey);

async function settingsPage(options = {}, replies = {}) {
  const b = await launchBrowser();
  const shell = standInShell({ replies: { 'autostart:is_enabled': false, ...replies } });
  const { page, errors } = await openMain(b, shell, { settings: { language: 'en', ...options.settings }, storage: options.storage });
  return { shell, page, errors };
}

const hotkeyRecorder = (page) => page.getByRole('button', { name: 'Shortcut Key' });
const mouseRecorder = (page) => page.getByRole('button', { name: 'Mouse Shortcut' });

test('hotkey recorder: key presses to register_hotkey texts', async () => {
  const { shell, page } = await settingsPage();
  const atLoad = registered(shell).length;
  // [keys pressed while recording, text registered or null (recording goes on)]
  const cases = [
    ['Control', null],
    ['Shift', null],
    ['KeyK', null],
    ['Escape', null],
    ['Control+KeyK', 'Ctrl+K'],
    ['Alt+Shift+Meta+Control+KeyJ', 'Ctrl+Shift+Alt+Super+J'],
    ['Control+Space', 'Ctrl+Space'],
    ['Control+Shift+Digit1', 'Ctrl+Shift+!'],
    ['Alt+F5', 'Alt+F5'],
    ['Control+ArrowUp', 'Ctrl+ArrowUp'],
  ];
  const want = [];
  for (const [keys, text] of cases) {
    await hotkeyRecorder(page).click();
    await page.clock.runFor(20); // focus comes on the next frame
    await page.getByText('Press your shortcut…').waitFor();
    await page.keyboard.press(keys);
    if (text === null) {
      assert.equal(await page.getByText('Press your shortcut…').count(), 1, `${keys}: still recording`);
      await hotkeyRecorder(page).click(); // ends recording
    } else {
      want.push(text);
      await page.getByText('Press your shortcut…').waitFor({ state: 'detached' });
      const pills = await hotkeyRecorder(page).locator('kbd').allInnerTexts();
      assert.deepEqual(pills, text.split('+'), keys);
    }
  }
  await shell.until((cs) => cs.filter((c) => c.cmd === 'register_hotkey').length >= atLoad + want.length);
  assert.deepEqual(registered(shell).slice(atLoad), want);
  // Losing the focus ends recording.
  await hotkeyRecorder(page).click();
  await page.clock.runFor(20);
  await page.getByRole('textbox', { name: 'API URL' }).focus();
  await page.getByText('Press your shortcut…').waitFor({ state: 'detached' });
});

test('mouse recorder: buttons with modifiers, clear', async () => {
  const { shell, page } = await settingsPage();
  assert.equal(await mouseRecorder(page).innerText(), 'None');
  const press = (button, mods = {}) =>
    page.evaluate(([button, mods]) => {
      document.body.dispatchEvent(new MouseEvent('mousedown', { button, bubbles: true, cancelable: true, ...mods }));
    }, [button, mods]);
  // [button, modifiers, registered text or null]
  const cases = [
    [2, { ctrlKey: true }, null],
    [0, {}, null],
    [1, { ctrlKey: true, altKey: true, metaKey: true }, 'Ctrl+Alt+MiddleClick'],
    [3, { shiftKey: true }, 'Shift+XButton1'],
    [4, { ctrlKey: true, shiftKey: true, altKey: true }, 'Ctrl+Shift+Alt+XButton2'],
  ];
  const want = [];
  await mouseRecorder(page).click();
  for (const [button, mods, text] of cases) {
    await page.getByText('Click a mouse button…').waitFor();
    await press(button, mods);
    if (text !== null) {
      want.push(text);
      await page.getByText('Click a mouse button…').waitFor({ state: 'detached' });
      await mouseRecorder(page).click();
    }
  }
  await page.getByText('Click a mouse button…').waitFor();
  await press(1); // the recorder is toggled off by this press
  await shell.until((cs) => cs.filter((c) => c.cmd === 'register_mouse_hotkey').length >= want.length + 1);
  assert.deepEqual(registered(shell, 'register_mouse_hotkey'), [...want, 'MiddleClick']);
  assert.deepEqual(await mouseRecorder(page).locator('kbd').allInnerTexts(), ['Middle Click']);

  // A real middle click too, with Ctrl held.
  await mouseRecorder(page).click();
  await page.keyboard.down('Control');
  await page.mouse.move(300, 10);
  await page.mouse.down({ button: 'middle' });
  await page.mouse.up({ button: 'middle' });
  await page.keyboard.up('Control');
  await shell.until((cs) => cs.filter((c) => c.cmd === 'register_mouse_hotkey').length >= want.length + 2);
  assert.equal(registered(shell, 'register_mouse_hotkey').at(-1), 'Ctrl+MiddleClick');

  await page.getByRole('button', { name: 'Clear', exact: true }).click();
  await shell.until((cs) => cs.filter((c) => c.cmd === 'register_mouse_hotkey').length >= want.length + 3);
  assert.equal(registered(shell, 'register_mouse_hotkey').at(-1), '');
  assert.equal(await mouseRecorder(page).innerText(), 'None');
  assert.equal(await page.getByRole('button', { name: 'Clear', exact: true }).count(), 0);
});

// Each recording holds the triggers, and every way it ends lets them go.
test('recorders: the triggers held while recording, let go however recording ends', async () => {
  const { shell, page } = await settingsPage();
  const holds = () => shell.calls.filter((c) => c.cmd === 'hold_triggers').map((c) => c.args.hold);
  // [what, the recorder, how recording ends]
  const cases = [
    ['hotkey recorded', hotkeyRecorder, () => page.keyboard.press('Control+J')],
    ['hotkey recorder loses the focus', hotkeyRecorder, () => page.getByRole('textbox', { name: 'API URL' }).focus()],
    ['mouse button recorded', mouseRecorder, () => page.evaluate(() =>
      document.body.dispatchEvent(new MouseEvent('mousedown', { button: 1, bubbles: true, cancelable: true })))],
    ['mouse recorder clicked again', mouseRecorder, () => mouseRecorder(page).click()],
    ['window loses the focus to another application', mouseRecorder, () => page.evaluate(() => window.dispatchEvent(new Event('blur')))],
  ];
  for (const [what, recorder, end] of cases) {
    const before = holds().length;
    await recorder(page).click();
    await page.clock.runFor(20);
    await soon(shell, () => holds().length === before + 1).catch(() => {});
    assert.deepEqual(holds().slice(before), [true], `${what}: held`);
    await end();
    await soon(shell, () => holds().length === before + 2).catch(() => {});
    assert.deepEqual(holds().slice(before), [true, false], `${what}: let go`);
    assert.equal(await recorder(page).getAttribute('aria-pressed'), 'false', `${what}: recording ended`);
  }
});

test('Save: the stored record, the order of the commands, autostart on every Save, no registration', async () => {
  const { shell, page } = await settingsPage({
    settings: { provider: 'DeepSeek', providers: { OpenAI: { name: 'OpenAI', apiUrl: 'x', apiKey: '', model: 'gpt-4o' } } },
  });
  await page.getByLabel('Active Provider').selectOption('OpenAI');
  await page.getByLabel('API Key').fill('sk-new');
  await page.getByLabel('API URL').fill('http://127.0.0.1:1/v1/chat/completions');
  await page.getByLabel('Model Name').selectOption('__custom__');
  await page.getByLabel('Custom model').fill('my-model');
  await page.getByText('Start at login').click();
  await page.getByText('Start Hidden').click();
  const before = shell.calls.length;
  await page.getByRole('button', { name: 'Save' }).click();
  await shell.call('window:hide');
  // The key's protection runs in the store's own write, beside the Save steps.
  const saved = commandsSince(shell, before);
  assert.deepEqual(saved.filter((c) => c !== 'protect_secret'), ['check_storage', 'autostart:enable', 'window:hide']);
  assert.equal(saved.filter((c) => c === 'protect_secret').length, 1);
  await page.getByRole('status').filter({ hasText: '✓ Saved!' }).waitFor();
  const s = await storedSettings(page);
  assert.equal(s.provider, 'OpenAI');
  assert.deepEqual(s.providers.OpenAI, { name: 'OpenAI', apiUrl: 'http://127.0.0.1:1/v1/chat/completions', apiKey: seal('sk-new'), model: 'my-model' });
  assert.deepEqual([s.startWithWindows, s.startHidden, s.closeOnClickOutside, s.hotkey], [true, false, true, 'Ctrl+Shift+Alt+K']);

  // Nothing changed: launch at login is switched again all the same.
  const again = shell.calls.length;
  await page.getByText('Start at login').click();
  await page.getByRole('button', { name: 'Save' }).click();
  await shell.call('window:hide', 2);
  assert.deepEqual(commandsSince(shell, again), ['check_storage', 'autostart:disable', 'window:hide']);
  assert.equal((await storedSettings(page)).startWithWindows, false);
});

test('provider change reloads the stored fields and drops unsaved edits', async () => {
  const { page } = await settingsPage({
    settings: { provider: 'Claude', providers: { Claude: { name: 'Claude', apiUrl: 'https://c', apiKey: '', model: 'not-in-list' } } },
  });
  assert.equal(await page.getByLabel('Model Name').inputValue(), '__custom__');
  assert.equal(await page.getByLabel('Custom model').inputValue(), 'not-in-list');
  await page.getByLabel('API URL').fill('edited');
  await page.getByLabel('Active Provider').selectOption('Custom');
  assert.equal(await page.getByLabel('Model Name').getAttribute('placeholder'), 'Enter model ID...');
  await page.getByLabel('Active Provider').selectOption('Claude');
  assert.equal(await page.getByLabel('API URL').inputValue(), 'https://c');
  await page.getByLabel('Model Name').selectOption('claude-3-opus-latest');
  assert.equal(await page.getByLabel('Custom model').count(), 0);
});

test('Test Connection sends the unsaved fields and shows its status for 3000 ms', async () => {
  const long = 'HTTP 401: ' + 'x'.repeat(19) + '😀 rest of the error';
  let answer = { err: long };
  const { shell, page } = await settingsPage({}, {
    call_ai: () => {
      if (answer.err) throw new Error(answer.err);
      return answer.ok;
    },
  });
  await page.getByLabel('API Key').fill('typed-key');
  await page.getByLabel('API URL').fill('http://127.0.0.1:9/x');
  await pauseSoon(page);
  await page.getByRole('button', { name: 'Test Connection' }).click();
  const call = await shell.call('call_ai');
  assert.deepEqual(call.args.request, {
    provider: 'DeepSeek', api_url: 'http://127.0.0.1:9/x', api_key: 'typed-key', model: 'deepseek-chat', system_prompt: 'test', user_text: 'Hi',
  });
  // The 30 units end just before the emoji's pair: never half of it.
  const failed = page.getByRole('button', { name: '✗ Error HTTP 401: ' + 'x'.repeat(19), exact: true });
  await failed.waitFor();
  await page.clock.runFor(2999);
  assert.equal(await failed.count(), 1);
  await page.clock.runFor(1);
  await page.getByRole('button', { name: 'Test Connection' }).waitFor();
  answer = { ok: 'Hello' };
  await page.getByRole('button', { name: 'Test Connection' }).click();
  await page.getByRole('button', { name: '✓ Connected!' }).waitFor();
});

test('launch at login: the label names the session, the real state is read on opening', async () => {
  const { page } = await settingsPage({ settings: { startWithWindows: true, language: 'fr' } }, { 'autostart:is_enabled': false });
  const sw = page.getByRole('checkbox', { name: "Démarrer à l'ouverture de session" });
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('mp_settings')).startWithWindows === false);
  assert.equal(await sw.isChecked(), false);
  assert.equal(await page.getByText('Windows').count(), 0);
});

test('a refused hotkey is shown and the recorder goes back to the one in force', async () => {
  const refused = new Set(['Ctrl+Q', 'Alt+MiddleClick']);
  const refuse = ({ hotkey }) => {
    if (refused.has(hotkey)) throw new Error(`Failed to register '${hotkey}': taken by another program`);
    return hotkey;
  };
  const { shell, page } = await settingsPage(
    { settings: { mouseHotkey: 'Ctrl+XButton1' } },
    { register_hotkey: refuse, register_mouse_hotkey: refuse },
  );
  await hotkeyRecorder(page).click();
  await page.clock.runFor(20);
  await page.keyboard.press('Control+KeyJ');
  await hotkeyRecorder(page).click();
  await page.clock.runFor(20);
  await page.keyboard.press('Control+KeyQ');
  await page.getByRole('alert').filter({ hasText: "Failed to register 'Ctrl+Q': taken by another program" }).waitFor();
  assert.deepEqual(await hotkeyRecorder(page).locator('kbd').allInnerTexts(), ['Ctrl', 'J']);

  await mouseRecorder(page).click();
  await page.evaluate(() => document.body.dispatchEvent(new MouseEvent('mousedown', { button: 1, altKey: true, bubbles: true })));
  await page.getByRole('alert').filter({ hasText: "Failed to register 'Alt+MiddleClick'" }).waitFor();
  assert.deepEqual(await mouseRecorder(page).locator('kbd').allInnerTexts(), ['Ctrl', 'Back']);

  await page.getByRole('button', { name: 'Save' }).click();
  await shell.call('window:hide');
  const s = await storedSettings(page);
  assert.deepEqual([s.hotkey, s.mouseHotkey], ['Ctrl+J', 'Ctrl+XButton1']);
});

test('after a trip to the Prompts tab the recorders show, and go back to, what is in force', async () => {
  const refuse = ({ hotkey }) => {
    if (hotkey.startsWith('Ctrl+Alt+')) throw new Error(`Failed to register '${hotkey}': taken by another program`);
    return hotkey;
  };
  const { page } = await settingsPage(
    { settings: { hotkey: 'Ctrl+J', mouseHotkey: 'MiddleClick' } },
    { register_hotkey: refuse, register_mouse_hotkey: refuse },
  );
  const pills = async () => [
    (await hotkeyRecorder(page).locator('kbd').allInnerTexts()).join('+'),
    (await mouseRecorder(page).locator('kbd').allInnerTexts()).join('+'),
  ];
  const trip = async () => {
    await page.getByRole('button', { name: 'Prompts' }).click();
    await page.getByRole('heading', { name: 'INSTRUCTIONS' }).waitFor();
    await page.getByRole('button', { name: 'Settings' }).click();
    await hotkeyRecorder(page).waitFor();
  };
  const pressMouse = (init) => page.evaluate((init) => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, ...init })), init);

  await hotkeyRecorder(page).click();
  await page.clock.runFor(20);
  await page.keyboard.press('Control+KeyL');
  await mouseRecorder(page).click();
  await pressMouse({ button: 3 });
  await page.getByRole('button', { name: 'Clear', exact: true }).waitFor();
  assert.deepEqual(await pills(), ['Ctrl+L', 'Back']);
  await trip();
  assert.deepEqual(await pills(), ['Ctrl+L', 'Back'], 'the page opens on what is in force');

  await hotkeyRecorder(page).click();
  await page.clock.runFor(20);
  await page.keyboard.press('Control+Alt+KeyX');
  await page.getByRole('alert').filter({ hasText: "Failed to register 'Ctrl+Alt+X'" }).waitFor();
  await mouseRecorder(page).click();
  await pressMouse({ button: 1, ctrlKey: true, altKey: true });
  await page.getByRole('alert').filter({ hasText: "Failed to register 'Ctrl+Alt+MiddleClick'" }).waitFor();
  assert.deepEqual(await pills(), ['Ctrl+L', 'Back']);

  await trip();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('✓ Saved!').waitFor();
  const s = await storedSettings(page);
  assert.deepEqual([s.hotkey, s.mouseHotkey], ['Ctrl+L', 'XButton1']);
});

test('Save when autostart fails: the notice stays readable and the window stays open', async () => {
  const { shell, page } = await settingsPage({}, { 'autostart:disable': () => { throw new Error('permission denied'); } });
  await pauseSoon(page);
  await page.getByRole('button', { name: 'Save' }).click();
  const notice = page.getByRole('status').filter({ hasText: 'Autostart error — check permissions' });
  await notice.waitFor();
  await page.clock.runFor(2500);
  assert.equal(await notice.count(), 1, 'not replaced by the saved notice');
  assert.equal(await page.getByText('✓ Saved!').count(), 0);
  assert.equal(shell.calls.some((c) => c.cmd === 'window:hide'), false);
  assert.equal((await storedSettings(page)).language, 'en', 'the settings are stored');
});

test('Save when the key cannot be protected keeps the stored key and says so', async () => {
  const { shell, page } = await settingsPage(
    { settings: { provider: 'DeepSeek', providers: { DeepSeek: { name: 'DeepSeek', apiUrl: 'u', model: 'deepseek-chat', apiKey: seal('old-key') } } } },
    { protect_secret: () => { throw new Error('no secret service'); } },
  );
  assert.equal(await page.getByLabel('API Key').inputValue(), 'old-key');
  await page.getByLabel('API Key').fill('new-key');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('status').filter({ hasText: 'The API key could not be protected' }).waitFor();
  assert.equal((await storedSettings(page)).providers.DeepSeek.apiKey, seal('old-key'));
  assert.equal(shell.calls.some((c) => c.cmd === 'window:hide'), false);
});

test('clearing a key whose stored form cannot be opened stores ""', async () => {
  const unreadable = 'kelvo-protected:v1:other:AAAA';
  const { shell, page } = await settingsPage({
    settings: { provider: 'DeepSeek', providers: { DeepSeek: { name: 'DeepSeek', apiUrl: 'u', model: 'deepseek-chat', apiKey: unreadable } } },
  });
  const key = page.getByLabel('API Key');
  assert.equal(await key.inputValue(), '');
  await key.fill('x');
  await key.fill('');
  await page.getByRole('button', { name: 'Save' }).click();
  await shell.call('window:hide');
  assert.equal((await storedSettings(page)).providers.DeepSeek.apiKey, '');
});

test('stored names that are built-in property names find nothing', async () => {
  const { page, errors } = await settingsPage({
    settings: { provider: 'constructor', providers: { constructor: { name: 'constructor', apiUrl: 'u', apiKey: '', model: 'toString' } } },
  });
  // No catalogue for that name: the free-text model input, holding the stored model.
  assert.equal(await page.getByLabel('Model Name').getAttribute('placeholder'), 'Enter model ID...');
  assert.equal(await page.getByLabel('Model Name').inputValue(), 'toString');
  assert.equal(await page.getByLabel('API URL').inputValue(), 'u');
  assert.deepEqual(errors(), []);
});

test('what is not in force or not kept is said, in both themes', async (t) => {
  for (const theme of ['dark', 'light']) {
    await t.test(`${theme}: settings that no longer read are reset, kept, and said until a Save`, async () => {
      const b = await launchBrowser();
      const shell = standInShell({ replies: { 'autostart:is_enabled': false } });
      const damaged = `{"theme":"${theme}","providers":{"Claude":{"apiKey":"${seal('sk-kept')}"`;
      const { page } = await openMain(b, shell, { storage: { mp_settings: damaged } });
      // The defaults speak French.
      const notice = page.getByRole('alert').filter({ hasText: "Vos paramètres enregistrés n'ont pas pu être lus" });
      await notice.waitFor();
      assert.match(await notice.innerText(), /« mp_settings_damaged »/);
      assert.equal(await page.evaluate(() => localStorage.getItem('mp_settings_damaged')), damaged);
      await page.evaluate((theme) => document.documentElement.setAttribute('data-theme', theme), theme);
      await page.screenshot({ path: screenshotPath(`main-settings-reset-${theme}`), animations: 'disabled' });
      await page.getByRole('button', { name: 'Sauvegarder' }).click();
      await shell.until((cs) => cs.some((c) => c.cmd === 'window:hide'));
      await notice.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => localStorage.getItem('mp_settings_damaged')), damaged, 'the copy stays');
    });
    await t.test(`${theme}: a hotkey refused at start is shown not in force, with the reason`, async () => {
      const refuse = ({ hotkey }) => {
        throw new Error(`Failed to register '${hotkey}': taken by another program`);
      };
      const { shell, page } = await settingsPage(
        { settings: { theme, hotkey: 'Ctrl+Q' } },
        { register_hotkey: refuse, check_storage: false },
      );
      const alert = page.getByRole('alert').filter({ hasText: "Shortcut not in force: Failed to register 'Ctrl+Q': taken by another program" });
      await alert.waitFor();
      await alert.scrollIntoViewIfNeeded();
      await page.screenshot({ path: screenshotPath(`main-settings-hotkey-refused-${theme}`), animations: 'disabled' });
      await page.getByRole('button', { name: 'Save' }).click();
      // The disk of the data folder is full: said instead of "saved", the window stays.
      await page.getByRole('alert').filter({ hasText: "The disk that holds Kelvo's data is full" }).waitFor();
      await page.locator('.content').evaluate((e) => e.scrollTo(0, e.scrollHeight));
      await page.screenshot({ path: screenshotPath(`main-settings-not-in-force-${theme}`), animations: 'disabled' });
      assert.equal(shell.calls.some((c) => c.cmd === 'window:hide'), false);
      await page.locator('.content').evaluate((e) => e.scrollTo(0, 0));
      // A hotkey recorded and taken is in force again.
      shell.replies.register_hotkey = ({ hotkey }) => hotkey;
      await hotkeyRecorder(page).click();
      await page.clock.runFor(20);
      await page.keyboard.press('Control+KeyJ');
      await alert.waitFor({ state: 'detached' });
      assert.deepEqual(await hotkeyRecorder(page).locator('kbd').allInnerTexts(), ['Ctrl', 'J']);
    });
  }
});
