// The overlay's whole road in the real program: a GTK application holding a
// selection, the hotkey or the mouse trigger, the prompt menu, a run against a
// loopback provider, the answer, refine, Copy, Replace and Escape, driven by
// simulated keys and clicks and read back from what the page shows.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { networkInterfaces, waitFor } from './harness.js';
import {
  click, clipboardText, controlAt, overlayGeometry, overlayShown, ownClipboard, pageStorage, press,
  kelvoWithPages, recordBridgeCalls, screenshotDir, setUpPages, shownText, snapshot, settled, callsSettled,
} from './overlay_kit.js';
import { promptsVersion } from '../../web/src/lib/defaultPrompts.js';

const SUFFIX_START = ' IMPORTANT: You are a direct text transformation API.';
const PROMPTS = [
  { id: 'p-formal', title: 'Make it formal', prompt: 'Rewrite the text formally.', tag: 'Formal' },
  { id: 'p-short', title: 'Shorten', prompt: 'Shorten the text.', tag: 'Short' },
];
// Every wait is on a condition, and generous: other builds and suites share the machine.
const LONG = 60000;
const words = (t) => t.trim().split(/\s+/).filter(Boolean).length;

// Answers that say which request they answer.
function answerFor(body) {
  const turns = body?.messages ?? [];
  const system = turns[0]?.content ?? '';
  if (turns.length === 4) return `Refined after "${turns[3].content}"`;
  const prompt = PROMPTS.find((p) => system.startsWith(p.prompt));
  return `${prompt?.tag ?? 'Unknown'}: ${turns[1]?.content}`;
}
const preview = (t) => (t.length > 40 ? t.slice(0, 40) + '…' : t);

describe('the overlay in the running program', () => {
  let desktop, kelvo, main, overlay, provider, source;
  const shown = () => overlayShown(desktop, kelvo.pid);
  const text = () => shownText(overlay);

  async function waitHidden(what, ms = LONG) {
    await waitFor(`the overlay hidden ${what}`, async () => !shown() && (await text()).trim() === '', ms);
  }
  const calls = (cmd) => overlay.eval(`window.__e2eCalls.filter((c) => c.cmd === ${JSON.stringify(cmd)}).length`);
  // Once every call the page made has been answered and a little more time has passed.
  async function quiet() {
    await waitFor('the page\'s calls answered', () => callsSettled(overlay), LONG);
    await overlay.eval('new Promise((r) => setTimeout(() => r(true), 400))');
    await waitFor('the page\'s calls answered', () => callsSettled(overlay), LONG);
  }
  // Selects the whole field in the source application and fires the hotkey;
  // resolves once the menu shows the captured text.
  async function openMenuOn(expected, trigger = () => press(desktop, 'ctrl+shift+alt+k')) {
    await source.selectAll();
    trigger();
    let last = '';
    await waitFor('the menu with the captured text', async () => {
      const t = (last = await text());
      return shown() && t.includes('CHOOSE AN ACTION') && t.includes(`" ${preview(expected)} "`) && t.includes(PROMPTS[0].title);
    }, LONG).catch(async (err) => {
      const calls = await overlay.eval('JSON.stringify(window.__e2eCalls)').catch(() => '?');
      // What the text the user reads depends on: the styles of the card's boxes.
      const page = await overlay.eval(`JSON.stringify({ visibility: document.visibilityState, focus: document.hasFocus(),
        fonts: document.fonts.status, sheets: document.styleSheets.length, text: document.body.textContent.length,
        boxes: ['html', 'body', '#app', '.window-wrapper', '.overlay-content', '.view'].map((q) => {
          const el = document.querySelector(q); if (!el) return q + ': none';
          const c = getComputedStyle(el); const r = el.getBoundingClientRect();
          return [q, c.display, c.visibility, c.opacity, Math.round(r.width) + 'x' + Math.round(r.height), el.getAnimations().length].join(' '); }),
        html: document.body.innerHTML.replace(/\\s+/g, ' ').slice(0, 300) })`).catch((e) => '? ' + e.message);
      const log = kelvo.out.split('\n').slice(-25).join('\n');
      throw new Error(`${err.message}; shown: ${JSON.stringify(last)}, window mapped: ${shown()}, the page: ${page}; ` +
        `the page's calls: ${calls}; the program's last lines:\n${log}`);
    });
    await waitFor('the overlay focused', () => overlay.eval('document.hasFocus()'), LONG);
  }
  async function waitAnswer(answer) {
    let last = '';
    await waitFor(`the answer "${answer}"`, async () => {
      const t = (last = await text());
      return t.includes(answer) && t.includes('Replace');
    }, LONG).catch((err) => {
      const log = kelvo.out.split('\n').slice(-25).join('\n');
      throw new Error(`${err.message}; shown: ${JSON.stringify(last)}, window mapped: ${shown()}; the program's last lines:\n${log}`);
    });
  }

  let started;
  before(async () => {
    started = await kelvoWithPages({ answerFor, prompts: PROMPTS, promptsVersion, sourceText: 'Hello selection' });
    ({ desktop, provider, source, kelvo, main, overlay } = started);
  });
  after(async () => started?.stop());

  it('runs with loopback as its only network, its web processes too', () => {
    const pids = [kelvo.pid, ...desktop.x('ps', ['-o', 'pid=', '--ppid', String(kelvo.pid)]).split(/\s+/).filter(Boolean)];
    assert.ok(pids.length >= 2, 'the program and its web processes');
    for (const pid of pids) assert.deepEqual(networkInterfaces(pid), ['lo'], `process ${pid}`);
  });

  it('shows the captured text on the hotkey, runs a prompt by its digit and replaces the selection with the answer', async () => {
    const before = provider.requests.length;
    await openMenuOn('Hello selection');
    await snapshot(overlay, path.join(screenshotDir(), 'e2e-overlay-menu.png'));

    press(desktop, '1');
    await waitFor('the request', () => provider.requests.length > before, LONG);
    const { body, headers } = provider.requests.at(-1);
    assert.equal(body.model, 'loopback-model');
    assert.deepEqual(body.messages, [
      { role: 'system', content: body.messages[0].content },
      { role: 'user', content: 'Hello selection' },
    ]);
    assert.ok(body.messages[0].content.startsWith(PROMPTS[0].prompt + SUFFIX_START), body.messages[0].content);
    assert.match(headers.authorization, /^Bearer ?$/, 'the empty key of "Ollama"');

    const answer = 'Formal: Hello selection';
    await waitAnswer(answer);
    const t = await text();
    assert.ok(t.includes(PROMPTS[0].title), 'the prompt title above the answer');
    assert.ok(t.includes(`2 words / 15 car. → ${words(answer)} words / ${answer.length} car.`), t);
    await snapshot(overlay, path.join(screenshotDir(), 'e2e-overlay-result.png'));

    await click(desktop, kelvo.pid, overlay, 'Replace');
    await waitFor('the answer in the application', () => source.text() === answer, LONG);
    await waitHidden('after Replace');
    assert.equal(clipboardText(desktop), answer, 'the answer stays on the clipboard');
  });

  it('leaves the answer on the clipboard on Copy, with the application untouched', async () => {
    const current = source.text();
    await ownClipboard(desktop, 'the user\'s own clipboard');
    await openMenuOn(current);
    press(desktop, '2');
    const answer = `Short: ${current}`;
    await waitAnswer(answer);
    const edits = source.texts().length;
    press(desktop, '1');
    await waitHidden('after Copy');
    await waitFor('the answer on the clipboard', () => clipboardText(desktop) === answer, LONG);
    assert.equal(source.texts().length, edits, 'nothing pasted');
    assert.equal(source.text(), current);
  });

  it('gives the user\'s clipboard back on Escape, in the menu, while the answer is awaited and on the result', async () => {
    for (const where of ['menu', 'loading', 'result']) {
      const own = `clipboard before the ${where} closed`;
      await ownClipboard(desktop, own);
      const current = source.text();
      await openMenuOn(current);
      let held;
      if (where === 'loading') {
        held = provider.hold();
        press(desktop, '1');
        await held.arrived;
        await waitFor('the loading layer', async () => (await text()).includes('Ollama'), LONG);
      } else if (where === 'result') {
        press(desktop, '1');
        await waitAnswer(`Formal: ${current}`);
      }
      press(desktop, 'Escape');
      await waitHidden(`after Escape in the ${where}`);
      await waitFor(`the user's clipboard back (${where})`, () => clipboardText(desktop) === own, LONG);
      if (held) {
        // The answer that arrives after the close is dropped: the overlay stays hidden.
        const runs = await overlay.eval('window.__e2eCalls.filter((c) => c.cmd === "call_ai").length');
        held.release();
        await waitFor('the late answer received', () => settled(overlay, 'call_ai', runs - 1), LONG);
        await overlay.eval('new Promise((r) => setTimeout(() => r(true), 100))');
        assert.equal(shown(), false, 'still hidden after the late answer');
        assert.equal((await text()).trim(), '');
      }
      assert.equal(source.text(), current, `the application untouched (${where})`);
    }
  });

  it('opens on the mouse trigger too', async () => {
    assert.deepEqual(await main.call('register_mouse_hotkey', { hotkey: 'Ctrl+XButton1' }), { ok: 'Ctrl+XButton1' });
    const current = source.text();
    await openMenuOn(current, () => {
      desktop.x('xdotool', ['mousemove', '--window', source.xid, '40', '40']);
      desktop.x('xdotool', ['keydown', 'ctrl', 'click', '8', 'keyup', 'ctrl']);
    });
    press(desktop, 'Escape');
    await waitHidden('after Escape');
  });

  it('sends the whole conversation on refine and shows the new answer', async () => {
    const current = source.text();
    await openMenuOn(current);
    press(desktop, '1');
    const first = `Formal: ${current}`;
    await waitAnswer(first);
    const runBody = provider.requests.at(-1).body;

    await click(desktop, kelvo.pid, overlay, 'Refine or adjust');
    await waitFor('the refine input focused', () => overlay.eval('document.activeElement?.tagName === "INPUT"'), LONG);
    desktop.x('xdotool', ['type', '--delay', '20', 'less stiff, 1 2']);
    press(desktop, 'Return');
    const refined = 'Refined after "less stiff, 1 2"';
    await waitAnswer(refined);
    const { body } = provider.requests.at(-1);
    assert.deepEqual(body.messages, [
      runBody.messages[0],
      { role: 'user', content: first },
      { role: 'assistant', content: first },
      { role: 'user', content: 'less stiff, 1 2' },
    ]);
    assert.equal(body.model, 'loopback-model');
    const t = await text();
    assert.ok(t.includes('Refine (×1)'), t);
    assert.ok(t.includes(`${words(current)} words / ${current.length} car. → ${words(refined)} words / ${refined.length} car.`), t);
    assert.ok(!t.includes(first), 'the first answer replaced');
    press(desktop, 'Escape');
    await waitHidden('after Escape');
  });

  it('keeps the application as the source on a second trigger while the overlay is up', async () => {
    assert.deepEqual(await main.call('register_mouse_hotkey', { hotkey: 'Ctrl+XButton1' }), { ok: 'Ctrl+XButton1' });
    const hotkey = () => press(desktop, 'ctrl+shift+alt+k');
    const mouse = async () => {
      const g = overlayGeometry(desktop, kelvo.pid);
      desktop.x('xdotool', ['mousemove', String(g.x + 30), String(g.y + g.height - 30)]);
      desktop.x('xdotool', ['keydown', 'ctrl', 'click', '8', 'keyup', 'ctrl']);
    };
    for (const [where, again] of [['menu', hotkey], ['result', hotkey], ['result', mouse]]) {
      const current = source.text();
      await openMenuOn(current);
      if (where === 'result') {
        press(desktop, '1');
        await waitAnswer(`Formal: ${current}`);
      }
      const captures = await calls('capture_selection');
      const log = kelvo.out.length;
      // The trigger's own hold of the keyboard is not a focus taken by another
      // application: the opening is recaptured, not closed.
      const hides = await calls('hide_overlay');
      await again();
      await waitFor('the second capture answered', () => settled(overlay, 'capture_selection', captures), LONG);
      let last = '';
      await waitFor('the menu again', async () => (last = await text()).includes('CHOOSE AN ACTION'), LONG).catch((err) => {
        const log = kelvo.out.split('\n').slice(-25).join('\n');
        throw new Error(`${err.message} (${where}); shown: ${JSON.stringify(last)}, window mapped: ${shown()}; the program's last lines:\n${log}`);
      });
      assert.equal(await calls('hide_overlay'), hides, `the opening closed by the second trigger (${where})`);
      const line = /Shortcut pressed - \w+ source window (\d+)/.exec(kelvo.out.slice(log));
      if (again === hotkey) assert.equal(line?.[1], source.xid, `the log after the second press: ${kelvo.out.slice(log)}`);
      // The menu shows before the opening's last call is answered.
      await quiet();
      press(desktop, '2');
      const answer = `Short: ${current}`;
      await waitAnswer(answer);
      press(desktop, '2');
      await waitFor(`the answer in the application (${where})`, () => source.text() === answer, LONG);
      await waitHidden(`after Replace (${where})`);
    }
  });

  it('closes when another application takes the focus, giving the clipboard back', async () => {
    const own = 'the user\'s clipboard before the click elsewhere';
    await ownClipboard(desktop, own);
    const current = source.text();
    // Beside the overlay, where a click reaches the application.
    desktop.x('xdotool', ['windowmove', '--sync', source.xid, '0', '0']);
    await openMenuOn(current);
    desktop.x('xdotool', ['mousemove', '--window', source.xid, '40', '40', 'click', '1']);
    await waitHidden('after a click in the application', 15000);
    await waitFor('the user\'s clipboard back', () => clipboardText(desktop) === own, LONG);
    assert.equal(source.text(), current);
  });

  it('stays on an 800-pixel-high screen with 20 prompts in the tab, in every view', async () => {
    const many = [PROMPTS[0], ...Array.from({ length: 19 }, (_, i) => ({ id: `p-${i + 2}`, title: `Prompt number ${i + 2}`, prompt: `Prompt ${i + 2}.` }))];
    await setUpPages({ main, overlay }, pageStorage({ apiUrl: provider.url, prompts: many, promptsVersion }));
    await recordBridgeCalls(overlay);
    const screen = { width: 1280, height: 800 };
    const within = (g) => g.y >= 0 && g.y + g.height <= screen.height && g.x >= 0 && g.x + g.width <= screen.width;
    const centred = (g) => Math.abs(g.y + g.height / 2 - screen.height / 2) <= 2;
    // The window as the X server has it once it is on the screen (and centred, when asked):
    // a busy window manager takes a while to carry out the last resize and move.
    const onScreen = async (what, alsoCentred = false) => {
      let g;
      await waitFor(`${what} on the screen`, () => {
        g = overlayGeometry(desktop, kelvo.pid);
        return within(g) && (!alsoCentred || centred(g));
      }, 10000).catch(() => {});
      assert.ok(within(g), `${what}: the window at ${JSON.stringify(g)}`);
      if (alsoCentred) assert.ok(centred(g), `${what} centred: ${JSON.stringify(g)}`);
      return g;
    };
    // Drawn inside the window, and the window on the screen.
    const visible = async (what, expression) => {
      const r = await overlay.eval(`(() => { const el = ${expression}; if (!el) return null; const b = el.getBoundingClientRect();
        return { top: b.top, bottom: b.bottom, h: document.documentElement.clientHeight }; })()`);
      assert.ok(r && r.top >= 0 && r.bottom <= r.h, `${what} drawn within the window: ${JSON.stringify(r)}`);
    };
    // The innermost element that shows the text.
    const byText = (t) => `[...document.querySelectorAll('body *')].filter((e) => e.textContent.includes(${JSON.stringify(t)})
      && ![...e.children].some((c) => c.textContent.includes(${JSON.stringify(t)})))[0]`;

    const current = source.text();
    await openMenuOn(current);
    await quiet();
    await onScreen('the menu');
    for (const name of ['Close', 'History']) assert.ok(await controlAt(desktop, kelvo.pid, overlay, name), name);
    await visible('the close button', `document.querySelector('[aria-label="Close"]')`);
    await visible('the preview', byText(preview(current)));
    await visible('the footer', byText('1-9 select · ↑↓ navigate · Esc cancel'));
    press(desktop, 'Up');
    await overlay.eval('new Promise((r) => setTimeout(() => r(true), 400))');
    await visible('the highlighted last prompt', byText('Prompt number 20'));
    desktop.screenshot('e2e-overlay-20-prompts');

    press(desktop, '1');
    await waitAnswer(`Formal: ${current}`);
    await quiet();
    await onScreen('the result', true);
    press(desktop, 'Escape');
    await waitHidden('after Escape');

    // The view for a provider without a key opens centred.
    const settings = JSON.parse(await main.eval('localStorage.getItem("mp_settings")'));
    settings.provider = 'OpenAI';
    settings.providers.OpenAI = { name: 'OpenAI', apiUrl: provider.url, apiKey: '', model: 'm' };
    await setUpPages({ main, overlay }, { mp_settings: settings });
    await recordBridgeCalls(overlay);
    await source.selectAll();
    press(desktop, 'ctrl+shift+alt+k');
    await waitFor('the no-key view', async () => (await text()).includes('API Key Missing'), LONG);
    await quiet();
    await onScreen('the no-key view', true);
    desktop.screenshot('e2e-overlay-no-key');
    press(desktop, 'Escape');
    await waitHidden('after Escape');
  });

  // Also the next opening's first key: a key the page left unhandled while the
  // window was being hidden once made the web view pass over the next press.
  it('lets Replace and Copy finish when Escape or Back follows 1 ms later, and takes the next opening\'s digit', async () => {
    // The provider with no key that the test before left behind would open the no-key view.
    await setUpPages({ main, overlay }, pageStorage({ apiUrl: provider.url, prompts: PROMPTS, promptsVersion }));
    await recordBridgeCalls(overlay);
    const own = 'the user\'s clipboard before the rollover';
    for (const keys of [['2', 'Escape'], ['2', 'Escape'], ['2', 'BackSpace'], ['1', 'Escape']]) {
      const replace = keys[0] === '2';
      await ownClipboard(desktop, own);
      const current = source.text();
      await openMenuOn(current);
      press(desktop, '1');
      const answer = `Formal: ${current}`;
      await waitAnswer(answer);
      const pastes = await calls('paste_in_source');
      desktop.x('xdotool', ['key', '--clearmodifiers', '--delay', '1', ...keys]);
      if (replace) await waitFor('the paste answered', () => settled(overlay, 'paste_in_source', pastes), LONG);
      await quiet();
      const what = keys.join(' then ');
      assert.equal(source.text(), replace ? answer : current, `the application after ${what}`);
      assert.equal(clipboardText(desktop), answer, `the clipboard after ${what}`);
      assert.equal(shown(), false, `the overlay window unmapped after ${what}`);
      assert.equal((await text()).trim(), '');
    }
  });
});
