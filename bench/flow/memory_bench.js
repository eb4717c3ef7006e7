// The memory of the web process over many whole flows in one run of the real
// program (prints figures; not a test). A fresh Xvfb + openbox, a throwaway
// home, the tests' GTK source application, a loopback provider, Kelvo; then,
// flow after flow: select, hotkey, digit, Replace, the text back in the
// application. No inspector is attached while the flows run (it keeps what
// it has seen): the states are read from the X server, the provider and the
// source application. At each count the web process's memory is read, then
// read again after a garbage collection of both pages (HEAP=1: and what grew
// in each page's heap, by class).
//   node bench/flow/memory_bench.js [counts...]    (default: 100 1000)
//   (KELVO_EXE, KELVO_FIXTURE_APP, KELVO_XTEST_INPUT = the programs)
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { Desktop, Page, Proc, openPages, startKelvo, sleep, waitFor } from '../../tests/e2e/harness.js';
import { LoopbackProvider } from '../../tests/e2e/loopback_provider.js';
import { SourceApp, overlayShown, overlayWindow, pageStorage, setUpPages } from '../../tests/e2e/overlay_kit.js';
import { promptsVersion } from '../../web/src/lib/defaultPrompts.js';
import { memoryOf, memoryOfProcess } from '../startup/memory.js';

const counts = (process.argv.length > 2 ? process.argv.slice(2) : ['100', '1000']).map(Number)
  .filter((n) => n > 0).sort((a, b) => a - b);
const WARM_UP = Number(process.env.WARM_UP ?? 10);
const here = path.dirname(new URL(import.meta.url).pathname);
const build = process.env.KELVO_BUILD_DIR ?? path.resolve(here, '../../build');
const xtestInput = process.env.KELVO_XTEST_INPUT ?? path.join(build, 'tests/e2e/kelvo_xtest_input');

const PROMPTS = [{ id: 'p-bench', title: 'Benchmark prompt', prompt: 'Rewrite the text.' }];

function xtest(desktop) {
  const proc = new Proc(xtestInput, [], { env: desktop.env, stdio: ['pipe', 'pipe', 'pipe'] });
  desktop.procs.push(proc);
  const waiting = [];
  readline.createInterface({ input: proc.child.stdout }).on('line', (line) => {
    const w = waiting.shift();
    if (w) /^ok /.test(line) ? w.resolve() : w.reject(new Error(line));
  });
  const send = (line) => new Promise((resolve, reject) => {
    waiting.push({ resolve, reject });
    proc.child.stdin.write(line + '\n');
  });
  return async (...keys) => {
    for (const k of keys) await send(`key ${k} down`);
    for (const k of [...keys].reverse()) await send(`key ${k} up`);
  };
}

// A heap snapshot's objects by class: Map(class -> { count, bytes }).
function byClass(snapshot) {
  const names = snapshot.nodeClassNames;
  const fields = snapshot.nodeFields?.length ?? 4;
  const out = new Map();
  for (let i = 0; i < snapshot.nodes.length; i += fields) {
    const name = names[snapshot.nodes[i + 2]];
    const e = out.get(name) ?? { count: 0, bytes: 0 };
    e.count++;
    e.bytes += snapshot.nodes[i + 1];
    out.set(name, e);
  }
  return out;
}

// The classes that grew most between two snapshots.
function grown(before, after, top = 8) {
  let total = 0;
  const rows = [...after].map(([name, a]) => {
    const b = before.get(name) ?? { count: 0, bytes: 0 };
    total += a.bytes - b.bytes;
    return { name, count: a.count - b.count, bytes: a.bytes - b.bytes };
  }).sort((x, y) => y.bytes - x.bytes).slice(0, top);
  return `JS heap ${(total / 1024).toFixed(0)} KiB: ` + rows.map((r) => `${r.name} ${r.count >= 0 ? '+' : ''}${r.count} (${(r.bytes / 1024).toFixed(0)} KiB)`).join(', ');
}

const mib = (kib) => (kib / 1024).toFixed(1).padStart(7);

const desktop = await Desktop.start();
let answers = 0;
const provider = await LoopbackProvider.start(() => `benchmark answer ${++answers}`);
try {
  const source = await SourceApp.start(desktop, 'benchmark selection');
  const chord = xtest(desktop);
  const kelvo = await startKelvo(desktop);
  {
    const pages = await openPages(kelvo);
    await setUpPages(pages, pageStorage({ apiUrl: provider.url, prompts: PROMPTS, promptsVersion }));
    pages.main.close();
    pages.overlay.close();
  }
  const web = Number(desktop.webProcessOf(kelvo.pid));
  const overlayId = await waitFor('the overlay window', () => overlayWindow(desktop, kelvo.pid));
  const active = () => desktop.x('xdotool', ['getactivewindow']).trim();

  async function oneFlow() {
    await source.selectAll();
    const asked = provider.requests.length;
    const answer = `benchmark answer ${answers + 1}`;
    await chord('Control_L', 'Shift_L', 'Alt_L', 'k');
    // The menu is up once the overlay has the focus (the page asks for both).
    await waitFor('the overlay focused', () => active() === overlayId, 20000, 20);
    await sleep(150);
    await chord('1');
    await waitFor('the request', () => provider.requests.length > asked, 20000, 10);
    await waitFor('the reply', () => provider.replies.length > asked, 20000, 10);
    await sleep(200);
    await chord('2');
    await waitFor('the answer in the application', () => source.text() === answer, 20000, 20);
    await waitFor('the overlay hidden', () => !overlayShown(desktop, kelvo.pid), 20000, 20);
  }

  // Both pages collected, through the inspector, which is closed again; with
  // HEAP=1 a heap snapshot of each, counted by class.
  const heaps = { '/index.html': [], '/overlay.html': [] };
  async function collect() {
    for (const file of Object.keys(heaps)) {
      const page = await Page.open(kelvo.inspectorPort, file, 30000);
      await page.send('Heap.gc');
      if (process.env.HEAP) {
        const data = (await page.send('Heap.snapshot', {}, 120000)).snapshotData;
        heaps[file].push(byClass(JSON.parse(data)));
        // HEAP_DIR=folder: the snapshots themselves, to look at their retainers.
        if (process.env.HEAP_DIR) fs.writeFileSync(path.join(process.env.HEAP_DIR, `heap-${heaps[file].length}${file.replace(/\W/g, '-')}.json`), data);
      }
      page.close();
    }
    await sleep(2000);
  }

  for (let i = 0; i < WARM_UP; i++) await oneFlow();
  await sleep(2000);
  const rows = [];
  const measure = async (flows) => {
    const before = memoryOfProcess(web);
    const tree = memoryOf(kelvo.pid);
    await collect();
    const after = memoryOfProcess(web);
    rows.push({ flows, before, after, tree });
    console.log(`after ${String(flows).padStart(5)} flows: web process RSS ${mib(before.rssKiB)} MiB` +
      ` (anonymous ${mib(before.pssAnonKiB)}), after a collection RSS ${mib(after.rssKiB)}` +
      ` (anonymous ${mib(after.pssAnonKiB)}); all processes RSS ${tree.rssMiB.toFixed(1)} MiB`);
    for (const [file, list] of Object.entries(heaps))
      if (list.length > 1) console.log(`  ${file} since the last count: ${grown(list.at(-2), list.at(-1))}`);
  };
  await measure(0);
  let done = 0;
  const started = Date.now();
  for (const n of counts) {
    while (done < n) {
      await oneFlow();
      done++;
    }
    await measure(done);
  }
  const ms = (Date.now() - started) / done;
  console.log(`\n${done} flows after ${WARM_UP} to warm up, ${ms.toFixed(0)} ms a flow`);
  const first = rows.find((r) => r.flows === counts[0]);
  const last = rows.at(-1);
  if (first && last !== first) {
    const grew = (k) => ((last[k].rssKiB - first[k].rssKiB) / 1024).toFixed(1);
    console.log(`web process RSS from ${first.flows} to ${last.flows} flows: ${grew('before')} MiB` +
      ` (after collections ${grew('after')} MiB)   aim <= 20 MiB`);
  }
} finally {
  await provider.stop();
  await desktop.stop();
}
