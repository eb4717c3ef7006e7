// The capture in the running program as users meet it: a digit typed right
// after the hotkey, before the overlay has the focus, runs its prompt and
// never reaches the application; the program ended with the menu up gives
// the user's clipboard back.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Proc, waitFor } from './harness.js';
import {
  SourceApp, clipboardText, kelvoWithPages, overlayShown, ownClipboard, press, screenshotDir, shownText, snapshot,
} from './overlay_kit.js';
import { promptsVersion } from '../../web/src/lib/defaultPrompts.js';

const here = path.dirname(new URL(import.meta.url).pathname);
const build = process.env.KELVO_BUILD_DIR ?? path.resolve(here, '../../build');
const PROMPTS = [{ id: 'p-formal', title: 'Make it formal', prompt: 'Rewrite the text formally.' }];
const LONG = 60000;
const answerFor = (body) => `Formal: ${body?.messages?.[1]?.content}`;

// The two roads of the capture, by what the application does with its selection.
const SOURCES = [
  { name: 'an application holding its selection', args: [], text: 'held selection' },
  { name: 'an application reached by the copy keystrokes', args: ['--selection=unclaimed'], text: 'copied selection' },
];

describe('keys typed right after the trigger', () => {
  let desktop, kelvo, overlay, main, provider;
  const shown = () => overlayShown(desktop, kelvo.pid);

  let started;
  before(async () => {
    started = await kelvoWithPages({ answerFor, prompts: PROMPTS, promptsVersion });
    ({ desktop, provider, kelvo, main, overlay } = started);
  });
  after(async () => started?.stop());

  for (const source of SOURCES) {
    it(`run the prompt of a digit pressed 100 ms after the hotkey, from ${source.name}`, async () => {
      const app = await SourceApp.start(desktop, source.text, source.args);
      try {
        await app.selectAll();
        const before = provider.requests.length;
        // One xdotool: the digit follows the hotkey by 100 ms, well before the menu.
        desktop.x('xdotool', ['key', '--clearmodifiers', 'ctrl+shift+alt+k', 'sleep', '0.1', 'key', '1']);
        await waitFor('the request of the digit\'s prompt', () => provider.requests.length > before, LONG)
          .catch((err) => { throw new Error(`${err.message}; the program's last lines:\n${kelvo.out.split('\n').slice(-20).join('\n')}`); });
        assert.equal(provider.requests.at(-1).body.messages[1].content, source.text);
        const answer = answerFor(provider.requests.at(-1).body);
        await waitFor('the answer', async () => (await shownText(overlay)).includes(answer), LONG);
        await snapshot(overlay, path.join(screenshotDir(), `e2e-keys-after-trigger-${source.args.length}.png`));
        assert.deepEqual(app.texts(), [], 'the application\'s text is unchanged');

        press(desktop, '2');  // Replace
        await waitFor('the answer in the application', () => app.text() === answer, LONG);
        await waitFor('the overlay hidden', () => !shown(), LONG);
      } finally {
        await app.proc.stop();
      }
    });
  }

  // Last: it ends the program.
  it('gives the user\'s clipboard back when the program ends with the menu up', async () => {
    const app = await SourceApp.start(desktop, 'copied selection', ['--selection=unclaimed']);
    const own = 'the user\'s own clipboard';
    await ownClipboard(desktop, own);
    await app.selectAll();
    press(desktop, 'ctrl+shift+alt+k');
    await waitFor('the menu', async () => shown() && (await shownText(overlay)).includes('copied selection'), LONG);
    assert.equal(clipboardText(desktop), 'copied selection', 'the capture copied by keystroke');
    const manager = new Proc(process.env.KELVO_CLIPBOARD_MANAGER ?? path.join(build, 'tests/e2e/kelvo_clipboard_manager'), [],
      { env: desktop.env });
    desktop.procs.push(manager);
    await waitFor('the clipboard manager', () => /^READY$/m.test(manager.out), LONG);
    process.kill(kelvo.pid, 'SIGTERM');
    await kelvo.waitExit(LONG);
    assert.match(manager.out, /^SAVED the user's own clipboard$/m, 'handed to the manager');
    assert.equal(clipboardText(desktop), own);
  });
});
