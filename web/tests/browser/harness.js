// Browser tests of the built pages: Debian's Chromium driven by playwright-core,
// the pages served from a loopback server, and a stand-in for the shell's page
// channel installed before the page's own scripts, so the real bridge module runs.
//
//   const b = await launchBrowser();
//   const shell = standInShell({ replies: { check_shortcut: false } });
//   const { page } = await shell.open(b, 'overlay', { storage: { mp_settings: {...} } });
//   await shell.listening(page, 'trigger-shortcut');
//   await shell.emit('trigger-shortcut', null);
//   const held = shell.hold('capture_selection');   // the next such call waits
//   await held.called; held.release('captured text');
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '..', '..');

// The same built files that are compiled into the program.
export const distDir = path.resolve(process.env.KELVO_WEB_DIST || path.join(webDir, '..', 'build', 'web-dist'));
export const screenshotDir = path.resolve(process.env.KELVO_SCREENSHOTS || path.join(path.dirname(distDir), 'screenshots'));

export function screenshotPath(name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  return path.join(screenshotDir, name.endsWith('.png') ? name : name + '.png');
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

let server;
async function serveDist() {
  if (server) return server.origin;
  if (!fs.existsSync(path.join(distDir, 'overlay.html'))) {
    throw new Error(`no built pages in ${distDir}: build them first (cmake --build build --target kelvo_web_dist)`);
  }
  const s = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const file = path.resolve(distDir, '.' + decodeURIComponent(url.pathname));
    if (!file.startsWith(distDir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  s.unref();
  server = { s, origin: `http://127.0.0.1:${s.address().port}` };
  return server.origin;
}

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

let browser;
export async function launchBrowser() {
  if (browser) return browser;
  browser = await chromium.launch({
    executablePath: process.env.KELVO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage',
    ],
  });
  return browser;
}

export async function closeBrowser() {
  if (browser) await browser.close();
  browser = undefined;
  if (server) server.s.close();
  server = undefined;
}

// Answers the stand-in gives when a test says nothing else. Keys are
// "protected" reversibly, so a test can read what the page stored.
export const PROTECTED_PREFIX = 'kelvo-protected:v1:test:';
const defaults = {
  'event:listen': null,
  'event:unlisten': null,
  'event:emit': null,
  'event:emit_to': null,
  check_shortcut: false,
  check_nav: '',
  protect_secret: ({ text }) => PROTECTED_PREFIX + Buffer.from(text, 'utf8').toString('base64'),
  unprotect_secret: ({ text }) => {
    if (!text.startsWith(PROTECTED_PREFIX)) throw new Error('The stored key cannot be opened');
    return Buffer.from(text.slice(PROTECTED_PREFIX.length), 'base64').toString('utf8');
  },
};

// A stand-in shell for one or more pages. Calls are recorded in order as
// {page, cmd, args, at} where `at` is the page's (possibly faked) clock.
// replies: cmd -> a value, or a function (args, call) returning a value or a
// promise; a thrown error or rejection becomes the command's error text.
export function standInShell({ replies = {} } = {}) {
  const calls = [];
  const pages = []; // { label, page, listens: Set }
  const holds = new Map(); // cmd -> [hold]
  const waiters = new Set();

  const shell = {
    calls,
    replies: { ...replies },

    // Opens a built page ("overlay" or "index") as the window `label`.
    // unanswered(url): outside requests left hanging instead of refused (a service that never answers).
    async open(b, name, { label = name === 'index' ? 'main' : name, storage = {}, clock = true, viewport, colorScheme, unanswered, waitUntil = 'load' } = {}) {
      const origin = await serveDist();
      const context = await b.newContext({
        reducedMotion: 'reduce',
        viewport: viewport ?? (name === 'overlay' ? { width: 420, height: 700 } : { width: 800, height: 600 }),
        colorScheme,
      });
      const blocked = [];
      await context.route(
        (u) => !LOOPBACK.has(u.hostname),
        (r) => {
          blocked.push(r.request().url());
          if (unanswered?.(r.request().url())) return new Promise(() => {});
          return r.abort();
        },
      );
      const page = await context.newPage();
      const entry = { label, page, listens: new Set(), blocked };
      pages.push(entry);
      page.on('pageerror', (err) => {
        entry.errors = entry.errors ?? [];
        entry.errors.push(err);
      });
      if (clock) await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
      await page.exposeFunction('__standInCall', (text, at) => handle(entry, text, at));
      // Storage seeded once: a reload keeps what the page itself wrote.
      await page.addInitScript((seed) => {
        if (!sessionStorage.getItem('__seeded')) {
          for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
          sessionStorage.setItem('__seeded', '1');
        }
        window.webkit = {
          messageHandlers: { kelvo: { postMessage: (text) => window.__standInCall(text, Date.now()) } },
        };
      }, storage);
      await page.goto(`${origin}/${name}.html`, { waitUntil });
      return { page, context, blocked, errors: () => entry.errors ?? [] };
    },

    // The next call of `cmd` (from any page) waits until released or failed.
    hold(cmd) {
      let release, fail, called;
      const h = {};
      h.called = new Promise((r) => (called = r));
      h.answer = new Promise((res, rej) => {
        release = res;
        fail = rej;
      });
      h.answer.catch(() => {});
      h.release = (v = null) => release(v);
      h.fail = (err) => fail(err);
      h._called = called;
      if (!holds.has(cmd)) holds.set(cmd, []);
      holds.get(cmd).push(h);
      return h;
    },

    // Resolves once `page` listens for `event`.
    listening(page, event) {
      return shell.until(() => pages.find((p) => p.page === page)?.listens.has(event));
    },

    // Resolves with the list of calls once pred(calls) holds (checked on every call).
    until(pred) {
      if (pred(calls)) return Promise.resolve(calls);
      return new Promise((resolve) => {
        const w = () => {
          if (pred(calls)) {
            waiters.delete(w);
            resolve(calls);
          }
        };
        waiters.add(w);
      });
    },

    // Waits for the n-th call (1-based) of cmd and returns it.
    async call(cmd, n = 1) {
      await shell.until((cs) => cs.filter((c) => c.cmd === cmd).length >= n);
      return calls.filter((c) => c.cmd === cmd)[n - 1];
    },

    names(filter = (c) => !c.cmd.startsWith('event:listen') && !c.cmd.startsWith('event:unlisten')) {
      return calls.filter(filter).map((c) => c.cmd);
    },

    // Sends an event to every page that listens (or to the one labelled `to`).
    async emit(event, payload = null, { to } = {}) {
      for (const p of pages) {
        if ((to && p.label !== to) || !p.listens.has(event)) continue;
        await p.page.evaluate(([n, v]) => window.__kelvo_bridge__.dispatch(n, v), [event, payload]);
      }
    },
  };

  async function handle(entry, text, at) {
    const { cmd, args } = JSON.parse(text);
    const call = { page: entry.label, cmd, args, at };
    calls.push(call);
    if (cmd === 'event:listen') entry.listens.add(args.event);
    if (cmd === 'event:unlisten') entry.listens.delete(args.event);
    for (const w of [...waiters]) w();
    try {
      let value;
      const queue = holds.get(cmd);
      if (queue?.length) {
        const h = queue.shift();
        h._called(call);
        value = await h.answer;
      } else {
        const r = cmd in shell.replies ? shell.replies[cmd] : defaults[cmd];
        value = typeof r === 'function' ? await r(args ?? {}, call) : r;
      }
      call.done = true;
      if (cmd === 'event:emit' || cmd === 'event:emit_to') {
        // As the shell does: to every listening window, the sender included.
        const targets = pages.filter((p) => (cmd === 'event:emit' || p.label === args.target) && p.listens.has(args.event));
        setTimeout(() => {
          for (const p of targets) {
            p.page.evaluate(([n, v]) => window.__kelvo_bridge__.dispatch(n, v), [args.event, args.payload]).catch(() => {});
          }
        }, 0);
      }
      return JSON.stringify({ ok: value === undefined ? null : value });
    } catch (err) {
      call.done = true;
      call.failed = true;
      return JSON.stringify({ err: String(err?.message ?? err) });
    } finally {
      for (const w of [...waiters]) w();
    }
  }

  return shell;
}

// Text as the user sees it (no hidden elements).
export const visibleText = (page, selector = 'body') => page.locator(selector).innerText();
