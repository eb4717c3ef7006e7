// Start-up benchmark of the whole program (prints figures; not a test).
// For each run: a fresh Xvfb + openbox and a throwaway home, Kelvo started,
// the time from its start to both pages' load event (read from the pages'
// own navigation timing through the inspector), then the memory of Kelvo
// and its web processes: RSS and PSS summed over its process tree.
//   node bench/startup/startup_bench.js [runs]     (KELVO_EXE = the program)
import { Desktop, Page, startKelvo, sleep } from '../../tests/e2e/harness.js';
import { loadEnd, memoryOf } from './memory.js';

const runs = Number(process.argv[2] ?? process.env.RUNS ?? 5);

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
