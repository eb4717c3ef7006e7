// The hotkey, the menu's digits and Replace on the keyboards users have: a
// layout without Latin letters, the second group of two in force, AZERTY.
// Every key is pressed by its place, as a keyboard sends it, never looked up
// by the character it types.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { sleep, waitFor } from './harness.js';
import { kelvoWithPages, overlayShown, shownText } from './overlay_kit.js';
import { promptsVersion } from '../../web/src/lib/defaultPrompts.js';

const here = path.dirname(new URL(import.meta.url).pathname);
const xtestInput = process.env.KELVO_XTEST_INPUT ??
  path.join(process.env.KELVO_BUILD_DIR ?? path.resolve(here, '../../build'), 'tests/e2e/kelvo_xtest_input');

const PROMPTS = [
  { id: 'p-one', title: 'First prompt', prompt: 'Answer one.', tag: 'One' },
  { id: 'p-two', title: 'Second prompt', prompt: 'Answer two.', tag: 'Two' },
];
const LONG = 60000;

function answerFor(body) {
  const [system, user] = body?.messages ?? [];
  const prompt = PROMPTS.find((p) => system?.content?.startsWith(p.prompt));
  return `${prompt?.tag ?? 'Unknown'}: ${user?.content}`;
}

// The layouts, each with the group in force when the keys are pressed.
const LAYOUTS = [
  { name: 'ru alone', layout: 'ru', group: 0 },
  { name: 'us,ru with the second group in force', layout: 'us,ru', group: 1 },
  { name: 'fr (AZERTY)', layout: 'fr', group: 0 },
];

describe('the hotkey, the digits and Replace in other keyboard layouts', () => {
  let desktop, kelvo, main, overlay, provider, source;
  const shown = () => overlayShown(desktop, kelvo.pid);
  const text = () => shownText(overlay);

  // Lines for kelvo_xtest_input: "place <key name> down|up", "group <n>".
  function input(...lines) {
    const r = spawnSync(xtestInput, { input: lines.join('\n') + '\n', env: desktop.env, encoding: 'utf8', timeout: 20000 });
    assert.equal(r.status, 0, `${xtestInput}: ${r.stderr}`);
    assert.doesNotMatch(r.stdout, /error/, r.stdout);
  }
  // Keys held in order and let go in reverse, by their XKB names.
  const chord = (...names) => input(...names.map((n) => `place ${n} down`), ...names.reverse().map((n) => `place ${n} up`));
  function setLayout(layout, group) {
    desktop.x('setxkbmap', ['-layout', layout]);
    input(`group ${group}`);
  }
  const log = () => kelvo.out.split('\n').slice(-25).join('\n');

  let started;
  before(async () => {
    started = await kelvoWithPages({ answerFor, prompts: PROMPTS, promptsVersion, sourceText: 'Selected text' });
    ({ desktop, provider, source, kelvo, main, overlay } = started);
  });
  after(async () => started?.stop());

  for (const { name, layout, group } of LAYOUTS) {
    it(`${name}: the hotkey opens the menu, "1" runs the first prompt, "2" replaces the selection`, async () => {
      // Selected under the US layout, as the test's own tools type there.
      setLayout('us', 0);
      const current = source.text();
      await source.selectAll();
      setLayout(layout, group);
      await sleep(300); // the program sees the new layout and grabs the hotkey again

      chord('LCTL', 'LFSH', 'LALT', 'AC08');
      await waitFor('the menu with the captured text', async () => {
        const t = await text();
        return shown() && t.includes(`" ${current} "`) && t.includes(PROMPTS[0].title);
      }, LONG).catch((err) => { throw new Error(`${err.message}; the program's last lines:\n${log()}`); });
      await waitFor('the overlay focused', () => overlay.eval('document.hasFocus()'), LONG);

      const before = provider.requests.length;
      chord('AE01');
      await waitFor('the request', () => provider.requests.length > before, LONG);
      const answer = `One: ${current}`;
      await waitFor(`the answer "${answer}"`, async () => (await text()).includes(answer), LONG);
      assert.equal(provider.requests.length, before + 1);

      chord('AE02');
      await waitFor('the answer in the application', () => source.text() === answer, LONG)
        .catch((err) => { throw new Error(`${err.message}; the field: ${source.text()}; the program's last lines:\n${log()}`); });
      await waitFor('the overlay hidden', () => !shown(), LONG);
      setLayout('us', 0);
    });
  }
});
