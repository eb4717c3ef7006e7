// Start-up benchmark of the whole program (prints figures; not a test).
// For each run: a fresh Xvfb + openbox and a throwaway home, Kelvo started,
// the time from its start to both pages' load event (read from the pages'
// own navigation timing through the inspector), then the memory of Kelvo
// and its web processes: RSS and PSS summed over its process tree.
//   node bench/startup/startup_bench.js [runs]     (KELVO_EXE = the program)
import fs from 'node:fs';
import { Desktop, Page, startKelvo, sleep, waitFor } from '../../tests/e2e/harness.js';

const runs = Number(process.argv[2] ?? process.env.RUNS ?? 5);

function processTree(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {}
  }
  const all = [];
  const walk = (pid) => {
    all.push(pid);
    for (const c of children.get(pid) ?? []) walk(c);
  };
  walk(root);
  return all;
}

function memoryOf(root) {
  let rss = 0, pss = 0;
  const names = [];
  for (const pid of processTree(root)) {
    try {
      const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      rss += Number(/^Rss:\s+(\d+)/m.exec(text)[1]);
      pss += Number(/^Pss:\s+(\d+)/m.exec(text)[1]);
      names.push(fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim());
    } catch {}
  }
  return { rssMiB: rss / 1024, pssMiB: pss / 1024, processes: names };
}

async function loadEnd(page) {
  // Epoch milliseconds of the page's load event end.
  return waitFor('the load event', () =>
    page.eval(`(() => { const n = performance.getEntriesByType('navigation')[0];
      return n && n.loadEventEnd > 0 ? performance.timeOrigin + n.loadEventEnd : 0; })()`), 30000, 50);
}

async function oneRun() {
  const desktop = await Desktop.start();
  try {
    const started = Date.now();
    const kelvo = await startKelvo(desktop);
    const main = await Page.open(kelvo.inspectorPort, '/index.html', 30000);
    const overlay = await Page.open(kelvo.inspectorPort, '/overlay.html', 30000);
    const both = Math.max(await loadEnd(main), await loadEnd(overlay));
    main.close();
    overlay.close();
    await sleep(1500); // let the pages settle before reading memory
    return { startMs: both - started, ...memoryOf(kelvo.pid) };
  } finally {
    await desktop.stop();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const results = [];
for (let i = 0; i < runs; i++) {
  const r = await oneRun();
  results.push(r);
  console.log(`run ${i + 1}: start to both pages loaded ${r.startMs.toFixed(0)} ms, ` +
    `RSS ${r.rssMiB.toFixed(1)} MiB, PSS ${r.pssMiB.toFixed(1)} MiB (${r.processes.join(', ')})`);
}
console.log(`median of ${runs}: start to both pages loaded ${median(results.map((r) => r.startMs)).toFixed(0)} ms, ` +
  `RSS ${median(results.map((r) => r.rssMiB)).toFixed(1)} MiB, PSS ${median(results.map((r) => r.pssMiB)).toFixed(1)} MiB`);
