// The overlay as a user meets it, for the whole-program tests and the flow
// benchmark: a GTK source application holding a selection, the pages set up
// through their storage, the clipboard read and owned from outside, and the
// overlay's elements found by what they show (text, tooltip, placeholder).
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { Desktop, Proc, openPages, startKelvo, waitFor } from './harness.js';
import { LoopbackProvider, wallNow } from './loopback_provider.js';

const here = path.dirname(new URL(import.meta.url).pathname);
const top = path.resolve(here, '../..');

export function fixtureAppPath() {
  const build = process.env.KELVO_BUILD_DIR ?? path.join(top, 'build');
  return process.env.KELVO_FIXTURE_APP ?? path.join(build, 'tests/capture_x11/capture_fixture_app');
}

// The tests' GTK window with a text field whose text is all selected; it
// reports its text at every change.
export class SourceApp {
  // args: more of the fixture's options ("--selection=unclaimed": it does not
  // hold the selection proper, so the copy keystrokes are its road).
  static async start(desktop, text, args = []) {
    const app = new SourceApp();
    app.proc = new Proc(fixtureAppPath(), [`--text=${text}`, ...args], { env: desktop.env });
    desktop.procs.push(app.proc);
    app.desktop = desktop;
    app.initial = text;
    // When each text arrived, for the benchmark.
    app.changes = [];
    let partial = '';
    app.proc.child.stdout.on('data', (d) => {
      const at = wallNow();
      partial += d;
      const lines = partial.split('\n');
      partial = lines.pop();
      for (const line of lines) if (line.startsWith('TEXT ')) app.changes.push({ text: line.slice(5), at });
    });
    const m = await waitFor('the source application', () => /^READY (\d+)$/m.exec(app.proc.out), 60000);
    app.xid = m[1];
    return app;
  }
  // Every text the field held, in order ("TEXT ..." lines).
  texts() {
    return [...this.proc.out.matchAll(/^TEXT (.*)$/gm)].map((m) => m[1]);
  }
  // What the field holds now.
  text() {
    return this.texts().at(-1) ?? this.initial;
  }
  // Focuses the window and selects the whole text, as a user would before a trigger.
  async selectAll() {
    this.desktop.x('xdotool', ['windowactivate', '--sync', this.xid]);
    await waitFor('the source application focused', () =>
      this.desktop.x('xdotool', ['getactivewindow']).trim() === this.xid, 60000);
    this.desktop.x('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  }
}

// The CLIPBOARD text, or null when nobody holds one.
export function clipboardText(desktop) {
  try {
    return execFileSync('xclip', ['-o', '-selection', 'clipboard'], {
      env: desktop.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 5000,
    });
  } catch {
    return null;
  }
}

// Another application takes the clipboard with `text` (xclip in the
// foreground, until someone else takes the clipboard).
export async function ownClipboard(desktop, text) {
  const owner = new Proc('xclip', ['-quiet', '-i', '-selection', 'clipboard'], {
    env: desktop.env, stdio: ['pipe', 'pipe', 'pipe'],
  });
  desktop.procs.push(owner);
  owner.child.stdin.end(text);
  await waitFor('the clipboard taken', () => clipboardText(desktop) === text, 60000);
  return owner;
}

// Settings and prompt tabs for the pages: the provider "Ollama" (no key
// needed) at a loopback endpoint, English texts, one tab of the given prompts.
export function pageStorage({ apiUrl, prompts, mouseHotkey = '', theme = 'dark', promptsVersion }) {
  return {
    mp_settings: {
      provider: 'Ollama',
      providers: { Ollama: { name: 'Ollama', apiUrl, apiKey: '', model: 'loopback-model' } },
      language: 'en',
      theme,
      mouseHotkey,
      closeOnClickOutside: true,
    },
    mp_prompt_tabs: [{ id: 'tab-e2e', name: 'Tests', prompts }],
    mp_active_tab: 'tab-e2e',
    mp_prompts_version: promptsVersion,
  };
}

async function reload(page, what) {
  await page.eval('(window.__kelvoBeforeReload = true, location.reload(), true)');
  await waitFor(`${what} loaded again`, async () =>
    (await page.eval('window.__kelvoBeforeReload === undefined && document.readyState === "complete"')), 60000);
}

// Writes the records into page storage and loads both pages anew, main first,
// so that both start from them, as after a restart.
export async function setUpPages({ main, overlay }, storage) {
  const entries = Object.entries(storage).map(([k, v]) => [k, typeof v === 'string' ? v : JSON.stringify(v)]);
  await main.eval(`(() => { for (const [k, v] of ${JSON.stringify(entries)}) localStorage.setItem(k, v); return true; })()`);
  await reload(main, 'main');
  await reload(overlay, 'the overlay');
}

// The program's overlay window (its role is "overlay").
export function overlayWindow(desktop, pid) {
  const ids = desktop.x('xdotool', ['search', '--pid', String(pid), '--name', '']).split(/\s+/).filter(Boolean);
  return ids.find((id) => /WM_WINDOW_ROLE\(STRING\) = "overlay"/.test(desktop.x('xprop', ['-id', id, 'WM_WINDOW_ROLE'])));
}

// Where the overlay window is on the screen, and its size.
export function overlayGeometry(desktop, pid) {
  const info = desktop.x('xwininfo', ['-id', overlayWindow(desktop, pid)]);
  const n = (re) => Number(re.exec(info)[1]);
  return { x: n(/Absolute upper-left X:\s+(-?\d+)/), y: n(/Absolute upper-left Y:\s+(-?\d+)/),
    width: n(/Width: (\d+)/), height: n(/Height: (\d+)/) };
}

export function overlayShown(desktop, pid) {
  const id = overlayWindow(desktop, pid);
  return !!id && desktop.mapState(id) === 'IsViewable';
}

// What the overlay shows, as text (what a user reads; no class names).
export const shownText = (overlay) => overlay.eval('document.body.innerText');

// The page function that finds a control by what it shows: its tooltip or
// label, its text, or for an input its placeholder; the first that starts
// with the name (case-insensitive) and is drawn.
const FIND = `(name) => {
  const wanted = name.toLowerCase();
  const label = (el) => [el.getAttribute('aria-label'), el.getAttribute('title'), el.getAttribute('placeholder'),
    el.innerText].map((t) => (t ?? '').replace(/\\s+/g, ' ').trim().toLowerCase());
  for (const el of document.querySelectorAll('button, [role="button"], input, textarea, a')) {
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.height > 0 && label(el).some((t) => t && t.startsWith(wanted))) return el;
  }
  return null;
}`;

// Centre of the named control in screen coordinates, or null while it is not drawn.
export async function controlAt(desktop, pid, overlay, name) {
  const rect = await overlay.eval(`(() => { const el = (${FIND})(${JSON.stringify(name)});
    if (!el) return null; const r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, disabled: !!el.disabled }; })()`);
  if (!rect) return null;
  const g = overlayGeometry(desktop, pid);
  return { x: Math.round(g.x + rect.x), y: Math.round(g.y + rect.y), disabled: rect.disabled };
}

// Clicks the named control with the pointer, once it is drawn and enabled.
export async function click(desktop, pid, overlay, name) {
  const at = await waitFor(`the control "${name}"`, async () => {
    const c = await controlAt(desktop, pid, overlay, name);
    return c && !c.disabled ? c : null;
  }, 60000);
  desktop.x('xdotool', ['mousemove', String(at.x), String(at.y), 'click', '1']);
}

// Keys typed into whatever has the focus (the overlay once it is shown).
export function press(desktop, ...keys) {
  desktop.x('xdotool', ['key', '--clearmodifiers', ...keys]);
}

// A PNG of what the page draws, from the inspector.
export async function snapshot(page, file) {
  const size = await page.eval('({ w: document.documentElement.clientWidth, h: document.documentElement.clientHeight })');
  const r = await page.send('Page.snapshotRect', { x: 0, y: 0, width: size.w, height: size.h, coordinateSystem: 'Viewport' });
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, Buffer.from(r.dataURL.split(',')[1], 'base64'));
  return file;
}

export const screenshotDir = () =>
  process.env.KELVO_SCREENSHOTS ?? path.join(process.env.KELVO_BUILD_DIR ?? path.join(top, 'build'), 'screenshots');


// Records the page's bridge calls (the trigger poll left out) in
// window.__e2eCalls: { cmd, at, settled } in wall-clock milliseconds, the
// settling noted before the page's own code sees the reply.
export function recordBridgeCalls(page) {
  return page.eval(`(() => {
    const h = window.webkit.messageHandlers.kelvo;
    if (window.__e2eCalls) return true;
    window.__e2eCalls = [];
    // Held, so the handler object (with the wrapper below) is not collected and made anew.
    window.__e2eHandler = h;
    const post = h.postMessage.bind(h);
    const now = () => performance.timeOrigin + performance.now();
    Object.defineProperty(h, 'postMessage', { configurable: true, value: (message) => {
      let cmd = null;
      try { cmd = JSON.parse(message).cmd; } catch {}
      const reply = post(message);
      if (cmd !== 'check_shortcut') {
        const call = { cmd, at: now(), settled: null };
        window.__e2eCalls.push(call);
        reply.then(() => { call.settled = now(); }, () => { call.settled = now(); });
      }
      return reply;
    } });
    return true; })()`);
}

// Whether every recorded call has been answered.
export const callsSettled = (page) => page.eval('window.__e2eCalls.every((c) => c.settled)');

// Whether more than `after` calls of cmd have settled.
export async function settled(page, cmd, after = 0) {
  return page.eval(`window.__e2eCalls.filter((c) => c.cmd === ${JSON.stringify(cmd)} && c.settled).length > ${after}`);
}

// What the overlay's tests start from: a desktop, the loopback provider
// answering with `answerFor`, the source application holding `sourceText`
// (none without it), Kelvo, and its two pages set up with `prompts` and their
// calls recorded. stop() ends what was started, after a start that failed
// half-way as well.
export async function kelvoWithPages({ answerFor, prompts, promptsVersion, sourceText, desktop, storage = {} }) {
  const s = {};
  s.stop = async () => {
    s.main?.close();
    s.overlay?.close();
    await s.provider?.stop();
    await s.desktop?.stop();
  };
  try {
    s.desktop = await Desktop.start(desktop);
    s.provider = await LoopbackProvider.start(answerFor);
    if (sourceText !== undefined) s.source = await SourceApp.start(s.desktop, sourceText);
    s.kelvo = await startKelvo(s.desktop);
    Object.assign(s, await openPages(s.kelvo));
    await setUpPages(s, { ...pageStorage({ apiUrl: s.provider.url, prompts, promptsVersion }), ...storage });
    await recordBridgeCalls(s.overlay);
  } catch (err) {
    await s.stop();
    throw err;
  }
  return s;
}
