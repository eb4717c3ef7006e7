// The prompt builder's Save of a large prompt, timed in Chromium over the
// built pages (prints figures; not a test). For each size: the text put into
// the editor (one input event), then Save until the page has drawn "Saved",
// each by the page's own clock. With --profile, the functions that took the
// most time in the largest Save, from the browser's CPU profile.
//   node bench/pages/save_bench.js [runs] [--profile]
//   (KELVO_WEB_DIST = the built pages, as for the pages' browser tests)
import { launchBrowser, standInShell, closeBrowser } from '../../web/tests/browser/harness.js';
import { MAIN_SIZE } from '../../web/tests/browser/mainPage.js';

const args = process.argv.slice(2);
const profile = args.includes('--profile');
const runs = Number(args.find((a) => /^\d+$/.test(a)) ?? 3);
const SIZES = [100_000, 1_000_000, 3_000_000];

const tabs = [{ id: 'a', name: 'Bench', prompts: [{ id: '1', title: 'big', prompt: '' }, { id: '2', title: 'small', prompt: 's' }] }];

// In the page: the time from the input event to the next drawn frame, then
// from the click on Save to the frame that shows "Saved".
const FRAME = `const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));`;
const INPUT = `async (n) => {
  ${FRAME}
  const area = document.querySelector('#edit-prompt');
  const t0 = performance.now();
  // Words and lines, as a pasted document has them.
  const line = 'The quick brown fox jumps over the lazy dog, and then it rests a while.' + String.fromCharCode(10);
  area.value = line.repeat(Math.ceil(n / line.length)).slice(0, n - 1) + String(Math.random()).slice(-1);
  area.dispatchEvent(new Event('input', { bubbles: true }));
  await frame();
  return performance.now() - t0;
}`;
const SAVE = `async () => {
  ${FRAME}
  const t1 = performance.now();
  const save = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Save');
  save.click();
  while (!document.querySelector('.status')?.textContent.includes('Saved')) await frame();
  return performance.now() - t1;
}`;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const b = await launchBrowser();
console.log(`size (chars)   input (ms, median of ${runs})   save (ms, median of ${runs})`);
for (const n of SIZES) {
  const input = [];
  const save = [];
  for (let i = 0; i < runs; i += 1) {
    const shell = standInShell({ replies: { 'autostart:is_enabled': false, check_nav: 'builder', check_storage: true } });
    const { page, context } = await shell.open(b, 'index', {
      clock: false,
      viewport: MAIN_SIZE,
      storage: { mp_prompts_version: '2', mp_settings: { language: 'en' }, mp_prompt_tabs: tabs, mp_active_tab: 'a' },
    });
    await page.locator('#edit-prompt').waitFor();
    input.push(await page.evaluate(`(${INPUT})(${n})`));
    let cdp = null;
    if (profile && n === SIZES.at(-1) && i === 0) {
      cdp = await context.newCDPSession(page);
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
    }
    save.push(await page.evaluate(`(${SAVE})()`));
    if (cdp) printProfile((await cdp.send('Profiler.stop')).profile);
    await context.close();
  }
  console.log(`${String(n).padStart(12)}   ${median(input).toFixed(1).padStart(10)}   ${median(save).toFixed(1).padStart(10)}`);
}
await closeBrowser();

// Self time by function, the ten largest.
function printProfile(p) {
  const self = new Map();
  const dt = new Map();
  for (let i = 0; i < p.samples.length; i += 1) dt.set(p.samples[i], (dt.get(p.samples[i]) ?? 0) + (p.timeDeltas[i] ?? 0));
  for (const node of p.nodes) {
    const f = node.callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (dt.get(node.id) ?? 0) / 1000);
  }
  console.log('  profile of the largest Save, self time:');
  for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 10)) console.log(`    ${ms.toFixed(1).padStart(8)} ms  ${k}`);
  // Time under each of the page's own functions (callers included once).
  const byId = new Map(p.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of p.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const total = new Map();
  for (const n of p.nodes) {
    const ms = (dt.get(n.id) ?? 0) / 1000;
    if (!ms) continue;
    const seen = new Set();
    for (let id = n.id; id !== undefined; id = parent.get(id)) {
      const f = byId.get(id).callFrame;
      if (!f.url.includes('/assets/')) continue;
      const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
      if (seen.has(key)) continue;
      seen.add(key);
      total.set(key, (total.get(key) ?? 0) + ms);
    }
  }
  console.log('  the pages\' functions, total time:');
  for (const [k, ms] of [...total].sort((a, b) => b[1] - a[1]).slice(0, 15)) console.log(`    ${ms.toFixed(1).padStart(8)} ms  ${k}`);
}
