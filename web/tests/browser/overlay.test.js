// The built overlay page in Chromium, against the stand-in shell: the order of
// commands of each flow, the views and their texts, keys, sync events, and
// that page text is never read as markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { standInShell } from './harness.js';
import { fivePrompts, flowNames, flowNames as flowNamesOf, settingsWith, settle, storageWith, tabsWith, viewOf, overlayBrowser } from './overlayHelpers.js';

const { browser, contexts, open } = await overlayBrowser();

// Asserts that `cmd` is not called while the hold `h` is pending, then releases it.
async function stepAfter(shell, page, h, value, next, from = 0) {
  await h.called;
  await settle(page);
  assert.ok(!flowNames(shell, from).includes(next), `${next} started before the previous step resolved`);
  h.release(value);
}

// A wait that fails instead of hanging when the awaited call never comes.
function within(promise, what, ms = 5000) {
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const answerText = (page) => page.locator('.answer').innerText();

test('open, run, refine and copy: each step starts only once the previous one resolved', async () => {
  const shell = standInShell({ replies: {} });
  const capture = shell.hold('capture_selection');
  const show = shell.hold('show_overlay');
  const centre = shell.hold('window:center');
  const { page, context } = await shell.open(browser, 'overlay', { storage: storageWith() });
  contexts.push(context);
  await shell.listening(page, 'trigger-shortcut');
  await shell.emit('trigger-shortcut', null);

  await stepAfter(shell, page, capture, 'The selected text', 'show_overlay');
  await stepAfter(shell, page, show, null, 'window:center');
  assert.deepEqual((await shell.call('show_overlay')).args, { promptCount: 5 });
  await centre.called;
  const beforeCentre = shell.calls.length;
  centre.release(null);
  await page.getByText('" The selected text "').waitFor();
  // The window takes the card's height after show_overlay and the centring.
  await settle(page);
  const fit = await within(shell.until((cs) => cs.slice(beforeCentre).some((c) => c.cmd === 'window:set_size')), 'fit after the centring');
  const card = await page.locator('.window-wrapper').evaluate((el) => Math.ceil(el.getBoundingClientRect().height));
  assert.deepEqual(fit.filter((c) => c.cmd === 'window:set_size').at(-1).args, { width: 420, height: card });
  // Centred once more at the card's own height.
  assert.deepEqual(flowNames(shell), ['event:emit', 'capture_selection', 'show_overlay', 'window:center', 'window:center']);

  // Run the second prompt with its digit.
  const run = shell.hold('call_ai');
  await page.keyboard.press('2');
  const call = await run.called;
  assert.deepEqual(call.args.request, {
    provider: 'DeepSeek',
    api_url: 'http://127.0.0.1:9/v1/chat/completions',
    api_key: 'sk-test',
    model: 'model-x',
    system_prompt: 'Shorten it.',
    user_text: 'The selected text',
  });
  await page.getByRole('status').getByText('DeepSeek').waitFor();
  run.release('Short text');
  await page.locator('.overlay-content[data-view="result"]').waitFor();
  assert.equal(await answerText(page), 'Short text');
  assert.equal(await page.locator('.stats').innerText(), '3 words / 17 car. → 2 words / 10 car.');
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('mp_prompt_history')));
  assert.deepEqual([stored[0].promptTitle, stored[0].input, stored[0].output], ['Make it shorter', 'The selected text', 'Short text']);

  // Refine twice through the input's Enter.
  const refineInput = page.getByRole('textbox', { name: 'Refine or adjust the result...' });
  for (const [n, answer] of [[1, 'Shorter'], [2, 'Short']]) {
    const refine = shell.hold('call_ai_refine');
    await refineInput.fill('  even shorter ');
    await refineInput.press('Enter');
    const r = await refine.called;
    assert.equal(r.args.request.current_result, n === 1 ? 'Short text' : 'Shorter');
    assert.equal(r.args.request.feedback, 'even shorter');
    assert.equal(r.args.request.system_prompt, 'Shorten it.');
    refine.release(answer);
    await page.getByRole('button', { name: `Refine (×${n})` }).waitFor();
  }
  assert.equal(await answerText(page), 'Short');
  assert.equal(await refineInput.inputValue(), '');
  assert.equal(await page.locator('.stats').innerText(), '3 words / 17 car. → 1 words / 5 car.');

  // Copy: the shown text goes to the clipboard, then the window hides without a restore.
  await page.evaluate(() => document.activeElement.blur());
  const copy = shell.hold('copy_to_clipboard');
  const mark = shell.calls.length;
  await page.keyboard.press('1');
  await stepAfter(shell, page, copy, null, 'hide_overlay', mark);
  assert.deepEqual((await shell.call('copy_to_clipboard')).args, { text: 'Short' });
  await shell.call('hide_overlay');
  assert.deepEqual(flowNames(shell, mark), ['copy_to_clipboard', 'hide_overlay']);
  assert.equal(await viewOf(page), 'hidden');
});

test('replace: copy, hide and paste, one after the other; the clipboard is not restored', async () => {
  const { shell, page } = await open({ replies: { call_ai: 'New text' } });
  await page.getByRole('button', { name: /^Fix grammar/ }).click();
  await page.locator('.overlay-content[data-view="result"]').waitFor();
  const copy = shell.hold('copy_to_clipboard');
  const hide = shell.hold('hide_overlay');
  const paste = shell.hold('paste_in_source');
  const mark = shell.calls.length;
  await page.getByRole('button', { name: 'Replace [2]' }).click();
  await stepAfter(shell, page, copy, null, 'hide_overlay', mark);
  await stepAfter(shell, page, hide, null, 'paste_in_source', mark);
  await paste.called;
  paste.release(null);
  // The result view's centring may come after the click; it is tested apart.
  const steps = flowNames(shell, mark).filter((n) => n !== 'window:center');
  assert.deepEqual(steps, ['copy_to_clipboard', 'hide_overlay', 'paste_in_source']);
  assert.deepEqual(shell.calls.find((c) => c.cmd === 'copy_to_clipboard').args, { text: 'New text' });
  assert.equal(await viewOf(page), 'hidden');
});

test('back, recapture and close: their commands in order', async () => {
  const { shell, page } = await open({ replies: { call_ai: 'Answer' } });
  // Each new view is centred once it has its height; that is tested apart.
  const flowNames = (...a) => flowNamesOf(...a).filter((n) => n !== 'window:center');
  await page.keyboard.press('1');
  await page.locator('.overlay-content[data-view="result"]').waitFor();

  // Back keeps the captured text and shows the window for the prompt count.
  let mark = shell.calls.length;
  await page.keyboard.press('Backspace');
  await page.locator('.overlay-content[data-view="menu"]').waitFor();
  assert.deepEqual(flowNames(shell, mark), ['show_overlay']);
  await page.getByText('" The selected text "').waitFor();

  // A trigger while shown captures again.
  await page.keyboard.press('1');
  await page.locator('.overlay-content[data-view="result"]').waitFor();
  shell.replies.capture_selection = 'Another selection';
  const capture = shell.hold('capture_selection');
  mark = shell.calls.length;
  await shell.emit('trigger-shortcut', null);
  await stepAfter(shell, page, capture, 'Another selection', 'show_overlay', mark);
  await page.getByText('" Another selection "').waitFor();
  await settle(page);
  assert.deepEqual(flowNames(shell, mark), ['capture_selection', 'show_overlay']);

  // Escape gives the clipboard back, then hides.
  const restore = shell.hold('restore_clipboard');
  mark = shell.calls.length;
  await page.keyboard.press('Escape');
  await stepAfter(shell, page, restore, null, 'hide_overlay', mark);
  await shell.call('hide_overlay');
  assert.deepEqual(flowNames(shell, mark), ['restore_clipboard', 'hide_overlay']);
});

test('an event and a poll answer for one trigger give one capture', async () => {
  const shell = standInShell({ replies: { capture_selection: 'x' } });
  let flag = false;
  shell.replies.check_shortcut = () => [flag, (flag = false)][0];
  const { page, context } = await shell.open(browser, 'overlay', { storage: storageWith() });
  contexts.push(context);
  await shell.listening(page, 'trigger-shortcut');

  // The poll reads the flag while the capture started by the event runs.
  const capture = shell.hold('capture_selection');
  flag = true;
  await shell.emit('trigger-shortcut', null);
  await capture.called;
  await page.clock.runFor(300);
  await shell.until(() => !flag);
  capture.release('Selected');
  await page.locator('.overlay-content[data-view="menu"]').waitFor();
  await page.clock.runFor(600);
  assert.equal(shell.calls.filter((c) => c.cmd === 'capture_selection').length, 1);

  // The poll's answer after a short capture has ended: still one.
  await page.keyboard.press('Escape');
  await shell.call('hide_overlay');
  await page.clock.runFor(2000);
  flag = true;
  await shell.emit('trigger-shortcut', null);
  await page.locator('.overlay-content[data-view="menu"]').waitFor();
  await page.clock.runFor(600);
  assert.equal(flag, false);
  assert.equal(shell.calls.filter((c) => c.cmd === 'capture_selection').length, 2);
});

const keyCases = [
  { name: 'a provider with an empty key', settings: settingsWith({}, { apiKey: '' }), view: 'no-key', providerText: 'DeepSeek' },
  { name: 'Ollama with an empty key', settings: settingsWith({ provider: 'Ollama' }, { apiKey: '' }), view: 'menu' },
  { name: 'a key of blanks', settings: settingsWith({}, { apiKey: '   ' }), view: 'menu' },
  { name: 'an active provider the settings do not hold', settings: { ...settingsWith(), provider: 'Gone' }, view: 'no-key', providerText: 'Gone' },
];
for (const c of keyCases) {
  test(`missing key: ${c.name}`, async () => {
    const { shell, page } = await open({ storage: storageWith({ settings: c.settings }), wait: c.view });
    assert.equal(shell.calls.some((x) => x.cmd === 'capture_selection'), c.view === 'menu');
    if (c.view === 'no-key') {
      const text = await page.locator('.overlay-content').textContent();
      for (const line of ['Configuration Required', 'API Key Missing', 'Please open the main Settings window', `and configure your ${c.providerText} API key.`]) {
        assert.ok(text.includes(line), line);
      }
      // Nothing was set aside, so nothing is given back.
      const mark = shell.calls.length;
      await page.getByRole('button', { name: 'Close', exact: true }).last().click();
      await shell.call('hide_overlay');
      assert.deepEqual(flowNames(shell, mark), ['hide_overlay']);
    }
  });
}

const errorCases = [
  { name: 'a command error', err: 'HTTP 401: invalid key', shown: 'HTTP 401: invalid key' },
  { name: 'nothing', err: '', shown: 'Unknown error' },
  { name: '199 characters', err: 'e'.repeat(199), shown: 'e'.repeat(199) },
  { name: '200 characters', err: 'e'.repeat(200), shown: 'e'.repeat(200) },
  { name: '201 characters', err: 'e'.repeat(201), shown: 'e'.repeat(200) + '\u2026' },
  { name: 'a cut beside an emoji', err: 'e'.repeat(199) + '😀tail', shown: 'e'.repeat(199) + '\u2026' },
];
for (const c of errorCases) {
  test(`error view: ${c.name}`, async () => {
    const { page } = await open({
      replies: {
        call_ai: () => {
          throw c.err;
        },
      },
    });
    await page.keyboard.press('3');
    await page.locator('.overlay-content[data-view="error"]').waitFor();
    assert.equal(await page.locator('.error-text').innerText(), c.shown);
    assert.ok((await page.locator('.overlay-content').innerText()).includes('DeepSeek Request Failed'));
  });
}

test('menu keys: arrows wrap, Enter runs the highlight, digits past the list and in the input do nothing', async () => {
  const { shell, page } = await open({ replies: { call_ai: 'A' } });
  const highlighted = () => page.locator('.entry.highlighted .entry-title').allInnerTexts();
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await highlighted(), ['Bullet points']);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await highlighted(), ['Fix grammar']);
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await highlighted(), ['Bullet points']);
  await page.keyboard.press('6');
  await page.keyboard.press('0');
  const input = page.getByRole('textbox', { name: 'Custom prompt…' });
  await input.click();
  await page.keyboard.type('12');
  assert.equal(await input.inputValue(), '12');
  await settle(page);
  assert.equal(await viewOf(page), 'menu');
  assert.ok(!shell.calls.some((c) => c.cmd === 'call_ai'));
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal((await shell.call('call_ai')).args.request.system_prompt, 'Shorten it.');
});

test('custom instruction: Enter runs it under its marked title, cut at 30', async () => {
  const { shell, page } = await open({ replies: { call_ai: 'Done' } });
  const input = page.getByRole('textbox', { name: 'Custom prompt…' });
  const instruction = 'Rewrite this as a haiku about the sea please';
  await input.fill('  ' + instruction);
  await input.press('Enter');
  await page.locator('.overlay-content[data-view="result"]').waitFor();
  assert.equal((await shell.call('call_ai')).args.request.system_prompt, instruction);
  assert.equal(await page.locator('.title').textContent(), '\u270E ' + instruction.slice(0, 30));
  await page.keyboard.press('Backspace');
  await page.locator('.overlay-content[data-view="menu"]').waitFor();
  assert.equal(await input.inputValue(), '');
});

test('result keys: Space copies; typing in the refine input stays typing', async () => {
  const { shell, page } = await open({ replies: { call_ai: 'Answer' } });
  await page.keyboard.press('1');
  await page.locator('.overlay-content[data-view="result"]').waitFor();
  const input = page.getByRole('textbox', { name: 'Refine or adjust the result...' });
  await input.click();
  await page.keyboard.type('ab 12');
  await page.keyboard.press('Backspace');
  assert.equal(await input.inputValue(), 'ab 1');
  await settle(page);
  assert.equal(await viewOf(page), 'result');
  assert.ok(!shell.calls.some((c) => c.cmd === 'copy_to_clipboard'));
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press(' ');
  await shell.call('hide_overlay');
  assert.deepEqual((await shell.call('copy_to_clipboard')).args, { text: 'Answer' });
});

// A key as an AZERTY keyboard sends it: its place and what it types there.
async function pressAzerty(page, code, key, { shift = false } = {}) {
  const cdp = await page.context().newCDPSession(page);
  const common = { key, code, windowsVirtualKeyCode: 48 + Number(code.slice(-1)), modifiers: shift ? 8 : 0 };
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', text: key, unmodifiedText: key, ...common });
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...common });
  await cdp.detach();
}

test('AZERTY: the keys that carry 1 and 2 run prompts, copy and replace, unshifted or with Shift', async () => {
  const rows = [
    // [what the key types, its place, Shift, the prompt it runs, then on the result: the command it starts]
    ['&', 'Digit1', false, 'Fix the grammar.', 'copy_to_clipboard'],
    ['é', 'Digit2', false, 'Shorten it.', 'paste_in_source'],
    ['1', 'Digit1', true, 'Fix the grammar.', 'copy_to_clipboard'],
    ['2', 'Digit2', true, 'Shorten it.', 'paste_in_source'],
  ];
  for (const [key, code, shift, prompt, then] of rows) {
    const { shell, page, context } = await open({ replies: { call_ai: 'Answer' } });
    await pressAzerty(page, code, key, { shift });
    await page.locator('.overlay-content[data-view="result"]').waitFor();
    assert.equal((await shell.call('call_ai')).args.request.system_prompt, prompt, `${key} in the menu`);
    await settle(page);
    // Typed in the refine input, the key is typing.
    const input = page.getByRole('textbox', { name: 'Refine or adjust the result...' });
    await input.focus();
    await pressAzerty(page, code, key, { shift });
    assert.equal(await input.inputValue(), key);
    await page.evaluate(() => document.activeElement.blur());
    await pressAzerty(page, code, key, { shift });
    await shell.call(then);
    await shell.call('hide_overlay');
    assert.equal(flowNames(shell).includes(then === 'copy_to_clipboard' ? 'paste_in_source' : 'restore_clipboard'), false, `${key} on the result`);
    await context.close();
  }
});

test('while a request runs only Escape acts; it closes, restores, and the late answer is dropped', async () => {
  const { shell, page } = await open();
  const run = shell.hold('call_ai');
  await page.keyboard.press('1');
  await run.called;
  await page.keyboard.press('2');
  await page.keyboard.press('Backspace');
  // A click on an entry lands on the loading layer.
  const entry = await page.getByRole('button', { name: /^Make it shorter/ }).boundingBox();
  await page.mouse.click(entry.x + 20, entry.y + entry.height / 2);
  assert.equal(shell.calls.filter((c) => c.cmd === 'call_ai').length, 1);
  assert.equal(await viewOf(page), 'loading');
  const mark = shell.calls.length;
  await page.keyboard.press('Escape');
  await shell.call('hide_overlay');
  assert.deepEqual(flowNames(shell, mark), ['restore_clipboard', 'hide_overlay']);
  run.release('Too late');
  await settle(page, 100);
  assert.equal(await viewOf(page), 'hidden');
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('mp_prompt_history') ?? '[]').length), 0);
  // The next trigger opens afresh from hidden, centred again.
  await shell.emit('trigger-shortcut', null);
  await page.locator('.overlay-content[data-view="menu"]').waitFor();
  await shell.call('window:center', 2);
});

test('history popup: Escape closes it first; its copy keeps the clipboard through the close', async () => {
  const history = [{ promptTitle: 'Earlier', input: 'in', output: 'Earlier answer', timestamp: Date.parse('2025-12-31T23:00:00Z') }];
  const { shell, page } = await open({ storage: storageWith({ history }) });
  const button = page.getByRole('button', { name: 'History' });
  assert.ok(await button.evaluate((el) => el.classList.contains('has-history')));
  await button.click();
  await page.getByText('Earlier answer').waitFor();
  await page.keyboard.press('Escape');
  await page.getByText('Earlier answer').waitFor({ state: 'detached' });
  assert.equal(await viewOf(page), 'menu');

  await button.click();
  await page.getByRole('region', { name: 'History' }).getByRole('button', { name: 'Copy' }).click();
  await page.getByText('Earlier answer').waitFor({ state: 'detached' });
  assert.equal(await viewOf(page), 'menu');
  assert.deepEqual((await shell.call('copy_to_clipboard')).args, { text: 'Earlier answer' });
  const mark = shell.calls.length;
  await page.keyboard.press('Escape');
  await shell.call('hide_overlay');
  assert.deepEqual(flowNames(shell, mark), ['hide_overlay']);
});

test('a recapture in progress holds Copy back and makes Close wait', async () => {
  const { shell, page } = await open({ replies: { call_ai: 'Answer' } });
  await page.keyboard.press('1');
  await page.locator('.overlay-content[data-view="result"]').waitFor();
  const capture = shell.hold('capture_selection');
  await shell.emit('trigger-shortcut', null);
  await capture.called;
  const mark = shell.calls.length;
  await page.keyboard.press('1');
  await page.getByRole('button', { name: 'Replace [2]' }).click();
  await page.keyboard.press('Escape');
  await settle(page);
  assert.deepEqual(flowNames(shell, mark), []);
  capture.release('Fresh');
  await shell.call('hide_overlay');
  assert.deepEqual(flowNames(shell, mark), ['show_overlay', 'restore_clipboard', 'hide_overlay']);
});

test('a failed hide is tried again until the window is hidden', async () => {
  let refusals = 2;
  const { shell, page } = await open({
    replies: {
      hide_overlay: () => {
        if (refusals-- > 0) throw 'hide refused';
        return null;
      },
    },
  });
  await page.keyboard.press('Escape');
  await shell.call('hide_overlay');
  await page.clock.runFor(300);
  await within(shell.call('hide_overlay', 2), 'second hide');
  await page.clock.runFor(300);
  await within(shell.call('hide_overlay', 3), 'third hide');
  await page.clock.runFor(900);
  assert.equal(shell.calls.filter((c) => c.cmd === 'hide_overlay').length, 3);
});

test('clicks: below the card closes, the transparent margin does not, and the setting turns it off', async () => {
  const { shell, page } = await open();
  const box = await page.locator('.window-wrapper').boundingBox();
  await page.mouse.click(box.x + 4, box.y + 4);
  await settle(page);
  assert.equal(await viewOf(page), 'menu');
  await page.mouse.click(box.x + 200, box.y + box.height + 20);
  await shell.call('hide_overlay');
  assert.ok(shell.calls.some((c) => c.cmd === 'restore_clipboard'));

  const off = await open({ storage: storageWith({ settings: settingsWith({ closeOnClickOutside: false }) }) });
  const b2 = await off.page.locator('.window-wrapper').boundingBox();
  await off.page.mouse.click(b2.x + 200, b2.y + b2.height + 20);
  await settle(off.page);
  assert.equal(await viewOf(off.page), 'menu');
});

test('sync: request-sync at load; settings and tabs from the main window apply while open', async () => {
  const { shell, page } = await open();
  assert.ok(shell.calls.some((c) => c.cmd === 'event:emit' && c.args.event === 'request-sync'));
  await shell.emit('settings-sync', settingsWith({ language: 'fr', theme: 'light' }));
  await page.getByText('CHOISISSEZ UNE ACTION').waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await shell.emit('tabs-sync', tabsWith([{ id: 'z', title: 'Only one', prompt: 'P' }], [{ id: 't2', name: 'Second', prompts: [] }]));
  await page.getByRole('button', { name: /^Only one/ }).waitFor();
  assert.deepEqual(await page.getByRole('tab').allInnerTexts(), ['Writing', 'Second']);
  await page.getByRole('tab', { name: 'Second' }).click();
  await page.getByText('+ Ajouter →').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('mp_active_tab')), '"t2"');
  // The new settings reach the next run.
  await page.getByRole('tab', { name: 'Writing' }).click();
  await page.keyboard.press('1');
  assert.equal((await shell.call('call_ai')).args.request.system_prompt, 'P');
});

test('markup in captured text, answers, titles, tab names and history is shown as text', async () => {
  const probe = '<img src=x onerror="window.__pwned=1">';
  const history = [{ promptTitle: '<i>old</i>', input: 'x', output: '<script>window.__pwned=2</script>', timestamp: Date.parse('2025-12-31T23:00:00Z') }];
  const tabs = tabsWith([{ id: 'h', title: '<em>Title</em>', prompt: 'p' }], [{ id: 't2', name: '<u>Tab</u>', prompts: [] }]);
  const { page } = await open({ replies: { capture_selection: probe, call_ai: '<b>x</b>' }, storage: storageWith({ tabs, history }) });
  await page.getByRole('button', { name: 'History' }).click();
  const menuText = await page.locator('.overlay-content').innerText();
  for (const t of [probe.slice(0, 38), '<em>Title</em>', '<u>Tab</u>', '<i>old</i>', '<script>window.__pwned=2</script>']) {
    assert.ok(menuText.includes(t), t);
  }
  await page.keyboard.press('Escape');
  await page.keyboard.press('1');
  await page.locator('.overlay-content[data-view="result"]').waitFor();
  assert.equal(await answerText(page), '<b>x</b>');
  const made = await page.evaluate(() => ({
    elements: document.querySelectorAll('.overlay-content img, .overlay-content b, .overlay-content em, .overlay-content u, .overlay-content i, .overlay-content script').length,
    pwned: window.__pwned ?? null,
  }));
  assert.deepEqual(made, { elements: 0, pwned: null });
});

test('an error body of HTML is shown as text', async () => {
  const body = 'HTTP 502: <html><body><h1>Bad Gateway</h1><img src=x onerror="window.__pwned=1"></body></html>';
  const { page } = await open({
    replies: {
      call_ai: () => {
        throw body;
      },
    },
  });
  await page.keyboard.press('1');
  await page.locator('.overlay-content[data-view="error"]').waitFor();
  assert.equal(await page.locator('.error-text').innerText(), body);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.overlay-content h1, .overlay-content img').length), 0);
});

test('menu with ten prompts, tabs and the popup: the last size set is the card height', async () => {
  const ten = Array.from({ length: 10 }, (_, i) => ({ id: `p${i}`, title: `Prompt number ${i + 1}`, prompt: `P${i}` }));
  const tabs = tabsWith(ten, [{ id: 't2', name: 'Other', prompts: [] }]);
  const history = [{ promptTitle: 'Earlier', input: 'x', output: 'A long earlier answer '.repeat(10), timestamp: Date.parse('2025-12-31T23:00:00Z') }];
  const shell = standInShell({ replies: { capture_selection: 'text' } });
  const show = shell.hold('show_overlay');
  // A screen tall enough for the whole card.
  const { page, context } = await shell.open(browser, 'overlay', { storage: storageWith({ tabs, history }), viewport: { width: 420, height: 1000 } });
  contexts.push(context);
  await shell.listening(page, 'trigger-shortcut');
  await shell.emit('trigger-shortcut', null);
  await show.called;
  // The card is drawn and fitted while show_overlay is still under way.
  await page.locator('.overlay-content[data-view="menu"]').waitFor();
  await settle(page);
  const mark = shell.calls.length;
  show.release(null);
  await within(shell.until((cs) => cs.slice(mark).some((c) => c.cmd === 'window:set_size')), 'fit after show_overlay');
  await page.getByRole('button', { name: 'History' }).click();
  await settle(page);
  const last = shell.calls.filter((c) => c.cmd === 'window:set_size').at(-1).args;
  const card = await page.locator('.window-wrapper').evaluate((el) => Math.ceil(el.getBoundingClientRect().height));
  assert.deepEqual(last, { width: 420, height: card });
  assert.ok(card > 648, `card ${card}`);
  assert.equal(await page.locator('.badge').last().innerText(), '10');
  assert.equal(await page.locator('.list-sep').count(), 1);
});

test('a window still at an earlier, smaller height is given the card\'s whole height', async () => {
  const shell = standInShell({ replies: {} });
  // The window at 200 px, as when show_overlay's resize has not reached the page yet.
  const { page, context } = await shell.open(browser, 'overlay', {
    storage: storageWith({ settings: settingsWith({}, { apiKey: '' }) }), viewport: { width: 420, height: 200 },
  });
  contexts.push(context);
  await shell.listening(page, 'trigger-shortcut');
  await shell.emit('trigger-shortcut', null);
  await page.locator('.overlay-content[data-view="no-key"]').waitFor();
  await settle(page);
  await within(shell.until((cs) => cs.some((c) => c.cmd === 'window:set_size')), 'the fit');
  await settle(page);
  const asked = shell.calls.filter((c) => c.cmd === 'window:set_size').at(-1).args.height;
  const card = await page.locator('.window-wrapper').evaluate((el) => {
    el.querySelector('.overlay-content').style.maxHeight = 'none';
    return Math.ceil(el.getBoundingClientRect().height);
  });
  assert.ok(card > 200, `the card is taller than the window: ${card}`);
  assert.equal(asked, card);
});

// WebKit kept each script animation of a view, and so the removed view with
// its whole tree, for as long as the page lived: over days of use the web
// process grew by the views of every flow. The views' animations are the
// style's, which go with the element.
test('views opened and closed many times leave no animation holding a removed view', async () => {
  const { shell, page } = await open({ replies: { call_ai: 'Answer' } });
  // The test browser asks for reduced motion, under which nothing moves.
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await page.evaluate(() => {
    window.__animations = [];
    const animate = Element.prototype.animate;
    Element.prototype.animate = function (...a) {
      const made = animate.apply(this, a);
      window.__animations.push(made);
      return made;
    };
  });
  const drawn = async (view) => {
    await page.locator(`.overlay-content[data-view="${view}"]`).waitFor();
    await settle(page);
  };
  const flies = () => page.locator('.view').evaluate((el) => el.classList.contains('fly-in'));
  for (let round = 0; round < 4; round++) {
    if (round > 0) {
      await shell.emit('trigger-shortcut', null);
      await drawn('menu');
    }
    // The first view of an opening comes with the card; one that takes another's place flies in.
    assert.equal(await flies(), false);
    await page.keyboard.press('1');
    await drawn('result');
    assert.equal(await flies(), true);
    await page.keyboard.press('Backspace');
    await drawn('menu');
    assert.equal(await flies(), true);
    await page.keyboard.press('1');
    await drawn('result');
    await page.keyboard.press('Escape');
    await shell.until((cs) => cs.filter((c) => c.cmd === 'hide_overlay').length > round);
    await settle(page);
    assert.equal(await viewOf(page), 'hidden');
  }
  const holding = await page.evaluate(() =>
    window.__animations.filter((a) => a.effect?.target && !a.effect.target.isConnected).map((a) => a.effect.target.className),
  );
  assert.deepEqual(holding, []);
});
