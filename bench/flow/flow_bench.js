// The overlay's whole road in the real program, timed (prints figures; not a
// test). Each run: a fresh Xvfb + openbox, a throwaway home, the tests' GTK
// source application holding a selection, a loopback provider, Kelvo started;
// then the hotkey, a digit, Replace, the hotkey again on an application that
// does not hold its selection (the copy keystrokes' road), and a second start
// that shows the main window. Times are wall-clock: XTest events stamped by kelvo_xtest_input as
// they are sent, page moments by the page's own clock, the provider's and the
// source application's by this process.
//   node bench/flow/flow_bench.js [runs]
//   (KELVO_EXE, KELVO_FIXTURE_APP, KELVO_XTEST_INPUT = the programs)
import path from 'node:path';
import readline from 'node:readline';
import { Desktop, Page, Proc, openPages, startKelvo, sleep, waitFor } from '../../tests/e2e/harness.js';
import { LoopbackProvider } from '../../tests/e2e/loopback_provider.js';
import { SourceApp, overlayShown, pageStorage, recordBridgeCalls, setUpPages } from '../../tests/e2e/overlay_kit.js';
import { promptsVersion } from '../../web/src/lib/defaultPrompts.js';
import { loadEnd, memoryOf, navigationStart } from '../startup/memory.js';

const runs = Number(process.argv[2] ?? process.env.RUNS ?? 10);
const here = path.dirname(new URL(import.meta.url).pathname);
const build = process.env.KELVO_BUILD_DIR ?? path.resolve(here, '../../build');
const xtestInput = process.env.KELVO_XTEST_INPUT ?? path.join(build, 'tests/e2e/kelvo_xtest_input');

const PROMPTS = [{ id: 'p-bench', title: 'Benchmark prompt', prompt: 'Rewrite the text.' }];
const SELECTION = 'benchmark selection';
const COPIED = 'benchmark copied selection';
const ANSWER = 'benchmark answer';

// A running kelvo_xtest_input: send(line) resolves with the time the event was sent.
function xtest(desktop) {
  const proc = new Proc(xtestInput, [], { env: desktop.env, stdio: ['pipe', 'pipe', 'pipe'] });
  desktop.procs.push(proc);
  const waiting = [];
  readline.createInterface({ input: proc.child.stdout }).on('line', (line) => {
    const w = waiting.shift();
    if (w) /^ok /.test(line) ? w.resolve(Number(line.slice(3))) : w.reject(new Error(line));
  });
  const send = (line) => new Promise((resolve, reject) => {
    waiting.push({ resolve, reject });
    proc.child.stdin.write(line + '\n');
  });
  return {
    send,
    // Presses the keys in order and lets go in reverse; the time of the last press.
    async chord(...keys) {
      let at = 0;
      for (const k of keys) at = await send(`key ${k} down`);
      for (const k of [...keys].reverse()) await send(`key ${k} up`);
      return at;
    },
  };
}

// Installs in the page a watch for `text`: resolves, in the page, with the
// time when it was first in the document and when the frame that shows it
// had been drawn (a task queued from that frame's animation callback runs
// once its rendering is done).
const WATCH = `(text) => { window.__e2eWatch = new Promise((resolve) => {
  const now = () => performance.timeOrigin + performance.now();
  const check = () => {
    if (!document.body.textContent.includes(text)) return false;
    const seen = now();
    observer.disconnect();
    requestAnimationFrame(() => setTimeout(() => resolve({ seen, drawn: now() }), 0));
    return true;
  };
  const observer = new MutationObserver(check);
  observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  check();
}); return true; }`;
const watch = (page, text) => page.eval(`(${WATCH})(${JSON.stringify(text)})`);
const watched = (page) => page.eval('window.__e2eWatch');

const calls = (page) => page.eval('window.__e2eCalls');
const lastCall = async (page, cmd) => (await calls(page)).filter((c) => c.cmd === cmd).at(-1);

// The capture's own sleeps, from its log lines: the modifier wait, 100 + 30,
// 150 with a source window, and the clipboard polls that found the text.
function captureWaits(log) {
  const start = log.lastIndexOf('capture_selection: starting');
  const part = log.slice(start);
  if (/holds the selection; took its/.test(part)) return 0;  // no keystroke, no wait
  const released = Number(/all modifiers released after (\d+)ms/.exec(part)?.[1] ?? 3000);
  const source = /restoring focus to source window/.test(part) ? 150 : 0;
  const found = [...part.matchAll(/Ctrl\+(?:C|Insert) succeeded after (\d+)ms/g)].map((m) => Number(m[1]));
  const failedFirst = /Ctrl\+C failed/.test(part) ? 1000 : 0;
  return released + 100 + 30 + source + failedFirst + (found[0] ?? 0);
}

async function oneRun() {
  const desktop = await Desktop.start();
  const provider = await LoopbackProvider.start(() => ANSWER);
  try {
    const source = await SourceApp.start(desktop, SELECTION);
    const input = xtest(desktop);
    const started = Date.now();
    const kelvo = await startKelvo(desktop);
    const m0 = await Page.open(kelvo.inspectorPort, '/index.html', 30000);
    const o0 = await Page.open(kelvo.inspectorPort, '/overlay.html', 30000);
    const startMs = Math.max(await loadEnd(m0), await loadEnd(o0)) - started;
    const startToNavigation = Math.max(await navigationStart(m0), await navigationStart(o0)) - started;
    m0.close();
    o0.close();
    const { main, overlay } = await openPages(kelvo);
    await setUpPages({ main, overlay }, pageStorage({ apiUrl: provider.url, prompts: PROMPTS, promptsVersion }));
    await recordBridgeCalls(overlay);

    // Hotkey to the menu.
    await source.selectAll();
    await sleep(300);
    await watch(overlay, SELECTION);
    const pressed = await input.chord('Control_L', 'Shift_L', 'Alt_L', 'k');
    const menu = await watched(overlay);
    const capture = await lastCall(overlay, 'capture_selection');
    const waits = captureWaits(kelvo.out);
    // The page clock counts whole milliseconds.
    const afterCapture = (await calls(overlay)).filter((c) => c.at >= capture.settled - 1);
    const shownCall = afterCapture.find((c) => c.cmd === 'show_overlay');
    const centred = afterCapture.find((c) => c.cmd === 'window:center');
    await waitFor('the overlay focused', () => overlay.eval('document.hasFocus()'));
    await sleep(300);

    // Digit to the answer.
    await watch(overlay, ANSWER);
    const digit = await input.chord('1');
    const answer = await watched(overlay);
    const run = await lastCall(overlay, 'call_ai');
    const request = provider.requests.at(-1).at;
    const reply = provider.replies.at(-1).at;
    await sleep(300);

    // Replace to the text in the application.
    const replaceKey = await input.chord('2');
    const inApp = await waitFor('the answer in the application', () => source.changes.find((c) => c.text === ANSWER), 10000);
    const paste = await lastCall(overlay, 'paste_in_source');
    await waitFor('the overlay hidden', () => !overlayShown(desktop, kelvo.pid));

    // The copy keystrokes' road, hotkey to the menu.
    const copying = await SourceApp.start(desktop, COPIED, ['--selection=unclaimed']);
    await copying.selectAll();
    await sleep(300);
    await watch(overlay, COPIED);
    const pressedCopying = await input.chord('Control_L', 'Shift_L', 'Alt_L', 'k');
    const menuCopying = await watched(overlay);
    const waitsCopying = captureWaits(kelvo.out);
    await waitFor('the overlay focused', () => overlay.eval('document.hasFocus()'));
    await sleep(300);
    await input.chord('Escape');
    await waitFor('the overlay hidden', () => !overlayShown(desktop, kelvo.pid));
    await copying.proc.stop();

    // Both pages drawn: a second start shows the main window.
    const second = await startKelvo(desktop);
    await second.waitExit(10000);
    await waitFor('main shown', async () => (await main.eval('document.visibilityState')) === 'visible');
    await main.eval('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))');
    await sleep(1500);
    const memory = memoryOf(kelvo.pid);
    main.close();
    overlay.close();
    return {
      startMs,
      startToNavigation,
      hotkeyToMenu: menu.drawn - pressed,
      captureWaits: waits,
      hotkeyToMenuCopying: menuCopying.drawn - pressedCopying,
      captureWaitsCopying: waitsCopying,
      capture: capture.settled - capture.at,
      captureEndToMenu: menu.drawn - capture.settled,
      captureEndToDom: menu.seen - capture.settled,
      captureEndToShown: (shownCall?.settled ?? NaN) - capture.settled,
      captureEndToCentred: (centred?.settled ?? NaN) - capture.settled,
      digitToRequest: request - digit,
      replyToAnswer: answer.drawn - reply,
      replyToPage: run.settled - reply,
      pageToDom: answer.seen - run.settled,
      digitToAnswer: answer.drawn - digit,
      replaceToApp: inApp.at - replaceKey,
      pasteCall: paste.settled - paste.at,
      pssMiB: memory.pssMiB,
      pssAnonMiB: memory.pssAnonMiB,
      rssMiB: memory.rssMiB,
      processes: memory.processes,
    };
  } finally {
    await provider.stop();
    await desktop.stop();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const FIGURES = [
  ['startMs', 'start to both pages loaded', 'ms', '< 600'],
  ['startToNavigation', '  start to both navigations begun', 'ms'],
  ['hotkeyToMenu', 'hotkey press to menu drawn, selection held', 'ms', '<= 100'],
  ['captureWaits', '  of which the capture\'s fixed waits', 'ms'],
  ['capture', '  capture_selection call, page side', 'ms'],
  ['captureEndToMenu', '  capture end to menu drawn', 'ms', '<= 50'],
  ['captureEndToDom', '    capture end to menu in the document', 'ms'],
  ['captureEndToShown', '    capture end to show_overlay answered', 'ms'],
  ['captureEndToCentred', '    capture end to centring answered', 'ms'],
  ['hotkeyToMenuCopying', 'hotkey press to menu drawn, copy keystrokes', 'ms'],
  ['captureWaitsCopying', '  of which the capture\'s fixed waits', 'ms'],
  ['digitToRequest', 'digit to request at the provider', 'ms'],
  ['replyToAnswer', 'provider reply to answer drawn', 'ms', '<= 20'],
  ['replyToPage', '  reply to call_ai settled in the page', 'ms'],
  ['pageToDom', '  settled to answer in the document', 'ms'],
  ['digitToAnswer', 'digit to answer drawn', 'ms'],
  ['replaceToApp', 'Replace key to text in the application', 'ms'],
  ['pasteCall', '  paste_in_source call (150 ms fixed wait)', 'ms'],
  ['pssMiB', 'PSS summed, both pages drawn', 'MiB', '< 150'],
  ['pssAnonMiB', '  of which anonymous (not shared)', 'MiB'],
  ['rssMiB', 'RSS summed, both pages drawn', 'MiB'],
];

const results = [];
for (let i = 0; i < runs; i++) {
  const r = await oneRun();
  results.push(r);
  console.log(`run ${i + 1}: ` + FIGURES.map(([k, , unit]) => `${k} ${r[k].toFixed(1)}${unit === 'MiB' ? ' MiB' : ''}`).join(', '));
}
console.log(`\nprocesses: ${results[0].processes.join(', ')}`);
console.log(`over ${runs} runs:`);
for (const [k, what, unit, aim] of FIGURES) {
  const xs = results.map((r) => r[k]).filter((x) => !Number.isNaN(x));
  console.log(`${what.padEnd(48)} median ${median(xs).toFixed(1).padStart(7)} ${unit.padEnd(3)}  ` +
    `min ${Math.min(...xs).toFixed(1).padStart(7)}  max ${Math.max(...xs).toFixed(1).padStart(7)}` + (aim ? `   aim ${aim}` : ''));
}
