// The overlay flow over a recording stand-in of the shell: command order,
// the guards, and what each failure leaves behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createOverlayFlow,
  customTitle,
  errorDisplayText,
  FOCUS_SETTLE_MS,
  initialOverlayState,
  previewOf,
} from '../src/lib/overlayFlow.js';
import { countWords } from '../src/lib/requests.js';

const flush = () => new Promise((r) => setTimeout(r, 0));

function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)));
  promise.catch(() => {});
  return { promise, resolve, reject };
}

function rig({ replies = {}, settings = {}, provider = { apiUrl: 'u', apiKey: 'k', model: 'm' }, prompts = null, history = [] } = {}) {
  const calls = [];
  const holds = new Map();
  const logged = [];
  const timers = [];
  const focus = { has: false };
  let t = 1_000_000;
  const s = { provider: 'DeepSeek', closeOnClickOutside: true, ...settings };
  const list = prompts ?? [
    { id: '1', title: 'One', prompt: 'p1' },
    { id: '2', title: 'Two', prompt: 'p2' },
  ];
  const record = async (cmd, args) => {
    calls.push(args === undefined ? { cmd } : { cmd, args });
    const queue = holds.get(cmd);
    if (queue?.length) return queue.shift().promise;
    const r = cmd in replies ? replies[cmd] : null;
    if (r instanceof Error) throw r.message;
    return typeof r === 'function' ? r(args) : r;
  };
  const state = initialOverlayState();
  const flow = createOverlayFlow({
    state,
    invoke: record,
    centerWindow: () => record('window:center'),
    setWindowSize: (width, height) => record('window:set_size', { width, height }),
    getSettings: () => s,
    getCurrentProvider: () => provider,
    getPrompts: () => list,
    getLastHistoryEntry: () => history[0] ?? null,
    sendAiRequest: (req) => record('call_ai', req),
    sendRefineRequest: (req) => record('call_ai_refine', req),
    addHistoryEntry: (e) => history.unshift(e),
    countWords,
    measure: () => 333,
    now: () => t,
    log: { error: (...a) => logged.push(a) },
    hasFocus: () => focus.has,
    setTimer: (fn, ms) => timers.push({ fn, ms }),
  });
  return {
    flow,
    state,
    calls,
    logged,
    history,
    settings: s,
    names: () => calls.map((c) => c.cmd),
    timers,
    focus,
    hold(cmd) {
      const d = deferred();
      if (!holds.has(cmd)) holds.set(cmd, []);
      holds.get(cmd).push(d);
      return d;
    },
    advance(ms) {
      t += ms;
    },
  };
}

test('opening: capture, show with the prompt count, centre, then the card height and a centring at it', async () => {
  const r = rig({ replies: { capture_selection: 'hello' } });
  await r.flow.openOverlay();
  await flush();
  assert.deepEqual(r.names(), ['capture_selection', 'show_overlay', 'window:center', 'window:set_size', 'window:center']);
  assert.deepEqual(r.calls[1].args, { promptCount: 2 });
  assert.deepEqual(r.calls[3].args, { width: 420, height: 333 });
  assert.equal(r.state.view, 'menu');
  assert.equal(r.state.capturedText, 'hello');
});

test('a failed capture still opens the menu, shown and centred once more', async () => {
  const r = rig({ replies: { capture_selection: new Error('keystroke failed') } });
  await r.flow.openOverlay();
  assert.deepEqual(r.names(), ['capture_selection', 'show_overlay', 'window:center']);
  assert.equal(r.state.view, 'menu');
  assert.equal(r.logged[0][0], 'Capture failed:');
  assert.equal(r.flow.busy, false);
});

const keyCases = [
  { name: 'a provider with an empty key', settings: { provider: 'DeepSeek' }, provider: { apiKey: '' }, view: 'no-key' },
  { name: 'Ollama with an empty key', settings: { provider: 'Ollama' }, provider: { apiKey: '' }, view: 'menu' },
  { name: 'a key of blanks', settings: { provider: 'Claude' }, provider: { apiKey: '   ' }, view: 'menu' },
  { name: 'an active provider missing from the settings', settings: { provider: 'Nope' }, provider: null, view: 'no-key' },
];
for (const c of keyCases) {
  test(`missing key: ${c.name}`, async () => {
    const r = rig({ settings: c.settings, provider: c.provider, replies: { capture_selection: 'x' } });
    await r.flow.openOverlay();
    assert.equal(r.state.view, c.view);
    assert.equal(r.names().includes('capture_selection'), c.view === 'menu');
    assert.ok(r.names().includes('show_overlay') && r.names().includes('window:center'));
  });
}

test('closing an opening that captured nothing gives no clipboard back; a captured one does', async () => {
  const r = rig({ provider: { apiKey: '' }, replies: { capture_selection: 'sel' } });
  await r.flow.openOverlay();
  assert.equal(r.state.view, 'no-key');
  await r.flow.closeOverlay();
  assert.ok(!r.names().includes('restore_clipboard'));
  assert.equal(r.names().at(-1), 'hide_overlay');

  // From the no-key view a trigger captures: that opening is restored.
  r.calls.length = 0;
  await r.flow.openOverlay();
  await r.flow.recapture();
  await r.flow.closeOverlay();
  assert.deepEqual(r.names().slice(-2), ['restore_clipboard', 'hide_overlay']);
});

test('a history entry copied from the popup stays on the clipboard after close', async () => {
  const r = rig({ replies: { capture_selection: 'sel' }, history: [{ promptTitle: 'T', output: 'old answer' }] });
  await r.flow.openOverlay();
  r.state.historyOpen = true;
  await r.flow.copyLastEntry();
  assert.deepEqual(r.calls.at(-1), { cmd: 'copy_to_clipboard', args: { text: 'old answer' } });
  assert.equal(r.state.historyOpen, false);
  assert.equal(r.state.view, 'menu');
  await r.flow.closeOverlay();
  assert.ok(!r.names().includes('restore_clipboard'));

  // The next opening restores as usual.
  await r.flow.openOverlay();
  await r.flow.closeOverlay();
  assert.ok(r.names().includes('restore_clipboard'));
});

test('while a recapture runs, run, refine, copy, replace and back are ignored and close waits', async () => {
  const r = rig({ replies: { capture_selection: 'first', call_ai: 'answer' } });
  await r.flow.openOverlay();
  r.flow.runPrompt(0);
  await flush();
  assert.equal(r.state.view, 'result');
  const capture = r.hold('capture_selection');
  const recapture = r.flow.recapture();
  r.calls.length = 0;
  r.state.feedbackText = 'more';
  await r.flow.copyResult();
  await r.flow.replaceResult();
  await r.flow.backToMenu();
  r.flow.refineResult();
  r.flow.runPrompt(1);
  r.state.customPromptText = 'x';
  r.flow.runCustomPrompt();
  const closed = r.flow.closeOverlay();
  r.flow.closeOverlay();
  await flush();
  assert.deepEqual(r.names(), []);
  assert.equal(r.state.view, 'result');
  capture.resolve('second');
  await recapture;
  await closed;
  assert.deepEqual(
    r.names().filter((n) => !n.startsWith('window:')),
    ['show_overlay', 'restore_clipboard', 'hide_overlay'],
  );
  assert.equal(r.state.view, 'hidden');
});

test('during a Copy or Replace, Close, Back, a lost focus and a trigger wait for it; a second one is ignored', async (t) => {
  // What the act sends by itself, once its copy is let through.
  const own = { copy: ['copy_to_clipboard', 'hide_overlay'], replace: ['copy_to_clipboard', 'hide_overlay', 'paste_in_source'] };
  // [name, what the user does while the copy is held, the commands after the act's own]
  const intruders = [
    ['close', (f) => f.closeOverlay(), []],
    ['close without giving the clipboard back', (f) => f.closeOverlay(false), []],
    ['back', (f) => f.backToMenu(), []],
    ['focus lost', (f) => f.handleFocusLost(), []],
    // Handled once the window is hidden: a fresh opening, not a recapture into the going window.
    ['trigger', (f) => f.triggerEvent(), ['capture_selection', 'show_overlay']],
    ['copy again', (f) => f.copyResult(), []],
    ['replace again', (f) => f.replaceResult(), []],
  ];
  for (const act of ['copy', 'replace']) {
    for (const [name, intrude, after] of intruders) {
      await t.test(`${act}, then ${name}`, async () => {
        const r = rig({ replies: { capture_selection: 'x', call_ai: 'answer' } });
        await r.flow.openOverlay();
        r.flow.runPrompt(0);
        await flush();
        assert.equal(r.state.view, 'result');
        r.calls.length = 0;
        const copy = r.hold('copy_to_clipboard');
        const acting = act === 'copy' ? r.flow.copyResult() : r.flow.replaceResult();
        const intruded = intrude(r.flow);
        await flush();
        assert.deepEqual(r.names(), ['copy_to_clipboard'], 'nothing else while the copy is under way');
        assert.equal(r.state.view, 'result');
        copy.resolve(null);
        await acting;
        await intruded;
        for (let i = 0; i < 5; i += 1) await flush();
        assert.deepEqual(
          r.names().filter((n) => !n.startsWith('window:')),
          [...own[act], ...after],
        );
        assert.equal(r.state.view, after.length > 0 ? 'menu' : 'hidden');
      });
    }
  }
});

test('a lost focus closes only when it stays away: not when it comes back, nor across a trigger', async () => {
  const closing = ['restore_clipboard', 'hide_overlay'];
  // [case, what happens before the settle has passed, the commands after it, the view]
  const cases = [
    ['the focus stays away', () => {}, closing, 'hidden'],
    ['the focus comes back', (r) => (r.focus.has = true), [], 'result'],
    ['a trigger recaptures', (r) => r.flow.triggerEvent(), ['capture_selection', 'show_overlay'], 'menu'],
    ['closed and opened again', async (r) => {
      await r.flow.closeOverlay();
      await r.flow.openOverlay();
    }, [...closing, 'capture_selection', 'show_overlay'], 'menu'],
  ];
  for (const [what, meanwhile, after, view] of cases) {
    const r = rig({ replies: { capture_selection: 'x', call_ai: 'answer' } });
    await r.flow.openOverlay();
    r.flow.runPrompt(0);
    await flush();
    assert.equal(r.state.view, 'result', what);
    r.calls.length = 0;
    const lost = r.flow.handleFocusLost();
    assert.deepEqual(r.timers.map((x) => x.ms), [FOCUS_SETTLE_MS], what);
    assert.deepEqual(r.names(), [], `${what}: nothing before the settle`);
    await meanwhile(r);
    r.timers.shift().fn();
    await lost;
    for (let i = 0; i < 5; i += 1) await flush();
    assert.deepEqual(r.names().filter((n) => !n.startsWith('window:')), after, what);
    assert.equal(r.state.view, view, what);
  }
  // Closing on a click outside off: no wait, nothing closed.
  const r = rig({ replies: { capture_selection: 'x' }, settings: { closeOnClickOutside: false } });
  await r.flow.openOverlay();
  r.calls.length = 0;
  await r.flow.handleFocusLost();
  assert.deepEqual([r.timers.length, r.names()], [0, []]);
});

test('an answer that comes after close, a recapture or a newer run is dropped', async () => {
  for (const leave of ['close', 'recapture', 'runAgain']) {
    const r = rig({ replies: { capture_selection: 'text one' } });
    await r.flow.openOverlay();
    const answer = r.hold('call_ai');
    r.flow.runPrompt(0);
    await flush();
    if (leave === 'close') await r.flow.closeOverlay();
    if (leave === 'recapture') await r.flow.recapture();
    if (leave === 'runAgain') {
      // Escape, a new opening and a second run: only the second answer counts.
      await r.flow.closeOverlay();
      await r.flow.openOverlay();
      r.hold('call_ai');
      r.flow.runPrompt(1);
    }
    const viewBefore = r.state.view;
    answer.resolve('late answer');
    await flush();
    assert.equal(r.state.view, viewBefore, leave);
    assert.equal(r.state.resultText, '', leave);
    assert.equal(r.history.length, 0, leave);
  }
  // A late failure too.
  const r = rig({ replies: { capture_selection: 't' } });
  await r.flow.openOverlay();
  const answer = r.hold('call_ai');
  r.flow.runPrompt(0);
  await r.flow.closeOverlay();
  answer.reject('HTTP 500');
  await flush();
  assert.equal(r.state.view, 'hidden');
});

test('a run and a refinement: request fields, stats, count and one history entry', async () => {
  const r = rig({
    settings: { provider: 'Claude' },
    provider: { apiUrl: 'http://x', apiKey: 'key', model: 'mod' },
    replies: { capture_selection: 'one two three', call_ai: 'a b', call_ai_refine: 'a b c d' },
  });
  await r.flow.openOverlay();
  r.flow.runPrompt(1);
  assert.equal(r.state.view, 'loading');
  assert.equal(r.state.loadingFrom, 'menu');
  await flush();
  assert.deepEqual(r.calls.find((c) => c.cmd === 'call_ai').args, {
    provider: 'Claude', apiUrl: 'http://x', apiKey: 'key', model: 'mod', systemPrompt: 'p2', userText: 'one two three',
  });
  assert.equal(r.state.view, 'result');
  assert.equal(r.state.resultTitle, 'Two');
  assert.deepEqual(r.state.stats, { originalWords: 3, originalChars: 13, resultWords: 2, resultChars: 3 });
  assert.deepEqual(r.history.map((e) => [e.promptTitle, e.input, e.output]), [['Two', 'one two three', 'a b']]);

  for (let i = 1; i <= 2; i++) {
    r.state.feedbackText = '  shorter  ';
    r.flow.refineResult();
    assert.equal(r.state.loadingFrom, 'result');
    await flush();
    assert.equal(r.state.refineCount, i);
  }
  const refine = r.calls.filter((c) => c.cmd === 'call_ai_refine').at(-1).args;
  assert.deepEqual(refine, { provider: 'Claude', apiUrl: 'http://x', apiKey: 'key', model: 'mod', systemPrompt: 'p2', currentResult: 'a b c d', feedback: 'shorter' });
  assert.deepEqual(r.state.stats, { originalWords: 3, originalChars: 13, resultWords: 4, resultChars: 7 });
  assert.equal(r.state.feedbackText, '');
  assert.equal(r.history.length, 1);

  await r.flow.backToMenu();
  assert.equal(r.state.refineCount, 0);
  assert.equal(r.state.capturedText, 'one two three');
});

test('a custom run is recorded under its marked title, cut at 30 without splitting a pair', async () => {
  const r = rig({ replies: { capture_selection: 'x', call_ai: 'y' } });
  await r.flow.openOverlay();
  const instruction = 'a'.repeat(29) + '😀 and more';
  r.state.customPromptText = '  ' + instruction + '  ';
  r.flow.runCustomPrompt();
  assert.equal(r.state.customPromptText, '');
  await flush();
  assert.equal(r.calls.find((c) => c.cmd === 'call_ai').args.systemPrompt, instruction);
  assert.equal(r.history[0].promptTitle, '\u270E ' + 'a'.repeat(29));
});

test('nothing runs without captured text, with a blank instruction or past the list', async () => {
  const r = rig({ replies: { capture_selection: '' } });
  await r.flow.openOverlay();
  r.flow.runPrompt(0);
  r.state.customPromptText = 'go';
  r.flow.runCustomPrompt();
  assert.equal(r.state.view, 'menu');
  const r2 = rig({ replies: { capture_selection: 'x' } });
  await r2.flow.openOverlay();
  r2.flow.runPrompt(2);
  r2.state.customPromptText = '   ';
  r2.flow.runCustomPrompt();
  assert.equal(r2.state.view, 'menu');
  assert.ok(!r.names().includes('call_ai') && !r2.names().includes('call_ai'));
});

test('replace: copy, hide, paste in that order; a failed hide stops there', async () => {
  const r = rig({ replies: { capture_selection: 'x', call_ai: 'answer' } });
  await r.flow.openOverlay();
  r.flow.runPrompt(0);
  await flush();
  r.calls.length = 0;
  await r.flow.replaceResult();
  assert.deepEqual(r.calls, [
    { cmd: 'copy_to_clipboard', args: { text: 'answer' } },
    { cmd: 'hide_overlay' },
    { cmd: 'paste_in_source' },
  ]);
  assert.equal(r.state.view, 'hidden');

  const f = rig({ replies: { capture_selection: 'x', call_ai: 'answer', hide_overlay: new Error('no hide') } });
  await f.flow.openOverlay();
  f.flow.runPrompt(0);
  await flush();
  f.calls.length = 0;
  await f.flow.replaceResult();
  assert.deepEqual(f.names(), ['copy_to_clipboard', 'hide_overlay']);
  assert.equal(f.state.view, 'result');
  assert.equal(f.logged.at(-1)[0], 'Replace failed:');
});

test('copy closes without restoring; a failed copy keeps the result', async () => {
  const r = rig({ replies: { capture_selection: 'x', call_ai: 'answer' } });
  await r.flow.openOverlay();
  r.flow.runPrompt(0);
  await flush();
  r.calls.length = 0;
  await r.flow.copyResult();
  await flush();
  assert.deepEqual(r.names(), ['copy_to_clipboard', 'hide_overlay']);

  const f = rig({ replies: { capture_selection: 'x', call_ai: 'answer', copy_to_clipboard: new Error('busy') } });
  await f.flow.openOverlay();
  f.flow.runPrompt(0);
  await flush();
  await f.flow.copyResult();
  assert.equal(f.state.view, 'result');
  assert.equal(f.logged.at(-1)[0], 'Copy failed:');
});

test('a failed hide is tried again by the poll until it succeeds', async () => {
  let fails = 2;
  const r = rig({
    replies: {
      capture_selection: 'x',
      hide_overlay: () => {
        if (fails-- > 0) throw 'hide refused';
        return null;
      },
    },
  });
  await r.flow.openOverlay();
  await r.flow.closeOverlay();
  const hides = () => r.names().filter((n) => n === 'hide_overlay').length;
  assert.equal(hides(), 1);
  await r.flow.poll();
  await flush();
  assert.equal(hides(), 2);
  await r.flow.poll();
  await flush();
  assert.equal(hides(), 3);
  await r.flow.poll();
  await flush();
  assert.equal(hides(), 3);
});

test('one trigger by event and poll gives one capture; a later trigger recaptures', async () => {
  // The native flag: set by a trigger, read and cleared by the poll.
  let flag = false;
  const replies = { capture_selection: 'x', check_shortcut: () => [flag, (flag = false)][0] };
  const press = (r) => {
    flag = true;
    r.flow.triggerEvent();
  };
  const captures = (r) => r.names().filter((n) => n === 'capture_selection').length;

  // The poll reads the flag while the capture started by the event runs.
  const r = rig({ replies });
  const capture = r.hold('capture_selection');
  press(r);
  await r.flow.poll();
  capture.resolve('sel');
  await r.flow.whenIdle();
  await r.flow.poll();
  assert.equal(captures(r), 1);

  // The poll's answer comes only after a short capture has ended.
  const q = rig({ replies });
  press(q);
  await q.flow.whenIdle();
  await flush();
  q.advance(200);
  await q.flow.poll();
  assert.equal(captures(q), 1);
  // A new trigger later: event and poll again, one more capture.
  q.advance(5000);
  press(q);
  await q.flow.whenIdle();
  await q.flow.poll();
  assert.equal(captures(q), 2);
  assert.equal(q.state.view, 'menu');
});

test('outside clicks close only when allowed and outside the wrapper', async () => {
  const r = rig({ replies: { capture_selection: 'x' } });
  await r.flow.openOverlay();
  const inner = {};
  const wrapper = { contains: (n) => n === inner };
  r.flow.handleOutsideClick({ target: inner, composedPath: () => [inner, wrapper] }, wrapper);
  const removed = {};
  r.flow.handleOutsideClick({ target: removed, composedPath: () => [removed, wrapper] }, wrapper);
  assert.equal(r.state.view, 'menu');
  r.settings.closeOnClickOutside = false;
  r.flow.handleOutsideClick({ target: {}, composedPath: () => [] }, wrapper);
  assert.equal(r.state.view, 'menu');
  r.settings.closeOnClickOutside = true;
  r.flow.handleOutsideClick({ target: {}, composedPath: () => [] }, wrapper);
  await flush();
  assert.equal(r.state.view, 'hidden');
});

test('error display text', () => {
  const cases = [
    [new Error('connection refused'), 'connection refused'],
    ['HTTP 401: bad key', 'HTTP 401: bad key'],
    [undefined, 'Unknown error'],
    [null, 'Unknown error'],
    ['', 'Unknown error'],
    [{ message: '' }, '[object Object]'],
    ['e'.repeat(199), 'e'.repeat(199)],
    ['e'.repeat(200), 'e'.repeat(200)],
    ['e'.repeat(201), 'e'.repeat(200) + '\u2026'],
    ['e'.repeat(199) + '😀x', 'e'.repeat(199) + '\u2026'],
  ];
  for (const [err, want] of cases) assert.equal(errorDisplayText(err), want);
});

test('preview and title cuts fall on character boundaries', () => {
  assert.equal(previewOf(''), 'No text captured');
  assert.equal(previewOf('a'.repeat(40)), 'a'.repeat(40));
  assert.equal(previewOf('a'.repeat(41)), 'a'.repeat(40) + '\u2026');
  assert.equal(previewOf('a'.repeat(39) + '😀'), 'a'.repeat(39) + '\u2026');
  assert.equal(customTitle('b'.repeat(29) + '😀'), '\u270E ' + 'b'.repeat(29));
  assert.equal(customTitle('short'), '\u270E short');
});
