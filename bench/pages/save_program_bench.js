// The prompt builder's Save of a large prompt in the real program (WebKitGTK),
// timed (prints figures; not a test). For each size, in a fresh Xvfb and home:
// the text put into the editor and laid out, then Save, timed by the main
// page's clock until "Saved" shows and the page is laid out again, and until
// the overlay holds the new list ("tabs-sync", its own write included).
//   node bench/pages/save_program_bench.js [runs]   (KELVO_EXE = the program)
import { Desktop, openPages, startKelvo, waitFor } from '../../tests/e2e/harness.js';
import { setUpPages } from '../../tests/e2e/overlay_kit.js';
import { promptsVersion } from '../../web/src/lib/defaultPrompts.js';

const runs = Number(process.argv[2] ?? 3);
const SIZES = [100_000, 1_000_000, 3_000_000];
const tabs = [{ id: 'a', name: 'Bench', prompts: [{ id: '1', title: 'big', prompt: '' }] }];

const SAVE = (n) => `(async () => {
  const idle = () => new Promise((r) => setTimeout(r, 0));
  document.querySelector('.nav-tab, button') && [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Prompts')?.click();
  for (let i = 0; i < 100 && !document.querySelector('#edit-prompt'); i += 1) await new Promise((r) => setTimeout(r, 50));
  const area = document.querySelector('#edit-prompt');
  const line = 'The quick brown fox jumps over the lazy dog, and then it rests a while.' + String.fromCharCode(10);
  const t0 = performance.now();
  area.value = line.repeat(Math.ceil(${n} / line.length)).slice(0, ${n} - 1) + String(Math.random()).slice(-1);
  area.dispatchEvent(new Event('input', { bubbles: true }));
  await idle();
  // The paste's own layout of the editor, forced here so that it is not
  // counted in the Save that follows.
  void area.scrollHeight;
  const t1 = performance.now();
  const status = document.querySelector('.actions [role=status]');
  [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Save').click();
  while (status.textContent.trim() === '') await idle();
  if (!status.textContent.includes('Saved')) throw new Error('Save said: ' + status.textContent);
  void area.scrollHeight;
  const t2 = performance.now();
  return { input: t1 - t0, save: t2 - t1, at: performance.timeOrigin + t2 };
})()`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`size (chars)   input+layout (ms)   save (ms)   overlay has it (ms after Save)   medians of ${runs}`);
for (const n of SIZES) {
  const input = [], save = [], synced = [];
  for (let i = 0; i < runs; i += 1) {
    const desktop = await Desktop.start();
    try {
      const kelvo = await startKelvo(desktop);
      const { main, overlay } = await openPages(kelvo);
      await setUpPages({ main, overlay }, {
        mp_settings: { language: 'en' }, mp_prompt_tabs: tabs, mp_active_tab: 'a', mp_prompts_version: String(promptsVersion),
      });
      await overlay.eval(`(window.__benchLen = () => { try { return JSON.parse(localStorage.getItem('mp_prompt_tabs'))[0].prompts[0].prompt.length; } catch { return 0; } }, true)`);
      const r = await main.eval(SAVE(n), 300000);
      // The overlay's copy follows through "tabs-sync": poll its store's write.
      await waitFor('the overlay', async () => (await overlay.eval(`__benchLen()`)) === n, 300000, 20);
      const seen = await overlay.eval(`performance.timeOrigin + performance.now()`);
      input.push(r.input);
      save.push(r.save);
      synced.push(seen - r.at);
      main.close();
      overlay.close();
    } finally {
      await desktop.stop();
    }
  }
  console.log(`${String(n).padStart(12)}   ${median(input).toFixed(0).padStart(17)}   ${median(save).toFixed(0).padStart(9)}   ${median(synced).toFixed(0).padStart(12)}`);
}
process.exit(0);
