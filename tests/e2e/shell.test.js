// The whole program under a private X display: start-up, the bridge, a
// second start, the main window's close, the tray's "Exit" and a failed start.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import zlib from 'node:zlib';
import { Desktop, openPages, Page, startKelvo, startWatcherBus, sleep, waitFor } from './harness.js';

const logFile = (d) => path.join(d.home, '.local/share/com.kelvo.app/logs/Kelvo.log');
const readLog = (d) => (fs.existsSync(logFile(d)) ? fs.readFileSync(logFile(d), 'utf8') : '');

// A 2 x 1 RGBA PNG, made here so that no image file is needed.
function tinyPng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(2, 0);
  header.writeUInt32BE(1, 4);
  header.set([8, 6, 0, 0, 0], 8);
  const pixels = zlib.deflateSync(Buffer.from([0, 255, 0, 0, 255, 0, 0, 255, 128]));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
    chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))]);
}

describe('a running Kelvo', () => {
  let desktop, kelvo, main, overlay;

  before(async () => {
    desktop = await Desktop.start({ tray: true });
    kelvo = await startKelvo(desktop);
    ({ main, overlay } = await openPages(kelvo));
  });

  after(async () => {
    main?.close();
    overlay?.close();
    await desktop?.stop();
  });

  it('starts with both windows hidden and logs its setup', async () => {
    assert.equal(await main.eval('document.visibilityState'), 'hidden');
    assert.equal(await overlay.eval('document.visibilityState'), 'hidden');
    assert.equal(await main.eval('location.href'), 'kelvo://app/index.html');
    assert.equal(await overlay.eval('location.href'), 'kelvo://app/overlay.html');
    const frames = desktop.framesOf(kelvo.pid);
    assert.equal(frames.length, 1, 'one main window');
    assert.equal(desktop.mapState(frames[0]), 'IsUnMapped');
    // The configured default window icon.
    assert.match(desktop.x('xprop', ['-id', frames[0], '_NET_WM_ICON']), /Icon \(32 x 32\)/);
    const log = await waitFor('the setup lines', () => /Main window found at startup/.test(readLog(desktop)) && readLog(desktop), 60000);
    assert.match(log, /\]\[app_lib\]\[INFO\] Overlay window found at startup\n/);
    assert.match(log, /\]\[app_lib\]\[INFO\] Main window found at startup\n/);
    // The toolkit had nothing to complain about, the tray's embedding included.
    await waitFor('the tray icon', () => desktop.trayIconOf(kelvo.pid));
    await sleep(500);
    assert.doesNotMatch(kelvo.err, /\(kelvo:\d+\): [\w-]+-(CRITICAL|WARNING) \*\*/);
    assert.doesNotMatch(readLog(desktop), /\]\[WARN\]|\]\[ERROR\]/);
  });

  it('answers bridge calls from either page, with the window taken from the view', async () => {
    for (const page of [main, overlay]) {
      assert.deepEqual(await page.call('check_shortcut'), { ok: false });
      assert.deepEqual(await page.call('check_nav', { app: 'forged' }), { ok: null });
    }
    const cases = [
      ['unknown command', 'check_Nav', {}, /check_Nav/],
      ['a trailing blank', 'check_nav ', {}, /check_nav /],
      ['an operation the pages are not granted', 'window:set_always_on_top', { alwaysOnTop: true }, /window:set_always_on_top/],
      ['the log, never granted', 'log:log', { message: 'x' }, /log:log/],
      ['a missing argument', 'register_hotkey', {}, /hotkey/],
      ['a command only the main window may call', 'hold_triggers', { hold: true }, /^Command hold_triggers not allowed$/],
    ];
    for (const [what, cmd, args, error] of cases) {
      const r = await overlay.call(cmd, args);
      assert.ok(r.err !== undefined, `${what}: refused`);
      assert.match(r.err, error, what);
    }
    assert.deepEqual(await main.call('hold_triggers', { hold: false }), { ok: null });
  });

  it('protects a key for the pages and opens only what it protected', async () => {
    const blob = (await main.call('protect_secret', { text: 'sk-test-123' })).ok;
    assert.match(blob, /^kelvo-protected:v1:file:[A-Za-z0-9+/=]+$/);
    assert.deepEqual(await overlay.call('unprotect_secret', { text: blob }), { ok: 'sk-test-123' });
    const tampered = blob.slice(0, -6) + (blob.at(-6) === 'A' ? 'B' : 'A') + blob.slice(-5);
    assert.ok((await overlay.call('unprotect_secret', { text: tampered })).err);
  });

  it('runs the window operations the pages use', async () => {
    assert.deepEqual(await overlay.call('window:set_size', { width: 300, height: 200 }), { ok: null });
    assert.deepEqual(await overlay.call('window:center'), { ok: null });
    assert.match((await overlay.call('window:set_size', { width: -3, height: 200 })).err, /width/);
    assert.deepEqual(await main.call('window:hide'), { ok: null });
  });

  it('switches launch at login on and off through its entry', async () => {
    const entry = path.join(desktop.home, '.config/autostart/com.kelvo.app.desktop');
    assert.deepEqual(await main.call('autostart:is_enabled'), { ok: false });
    assert.deepEqual(await main.call('autostart:enable'), { ok: null });
    assert.deepEqual(await main.call('autostart:is_enabled'), { ok: true });
    assert.match(fs.readFileSync(entry, 'utf8'), /^Exec=\S*kelvo --autostarted$/m);
    assert.deepEqual(await main.call('autostart:disable'), { ok: null });
    assert.equal(fs.existsSync(entry), false);
    assert.deepEqual(await main.call('autostart:is_enabled'), { ok: false });
  });

  it('carries events between the pages', async () => {
    // Records what reaches the overlay's receiver, keeping the page's own.
    await overlay.eval(`(() => {
      const own = window.__kelvo_bridge__;
      window.__seen = [];
      Object.defineProperty(window, '__kelvo_bridge__', { configurable: true, value: {
        dispatch(event, payload) { window.__seen.push([event, payload]); own?.dispatch(event, payload); } } });
      return true; })()`);
    assert.deepEqual(await overlay.call('event:listen', { event: 'e2e-ping' }), { ok: null });
    assert.deepEqual(await main.call('event:emit', { event: 'e2e-ping', payload: { n: 1, s: 'é' } }), { ok: null });
    assert.deepEqual(await main.call('event:emit_to', { target: 'overlay', event: 'e2e-ping', payload: 2 }), { ok: null });
    assert.deepEqual(await main.call('event:emit_to', { target: 'main', event: 'e2e-ping', payload: 3 }), { ok: null });
    assert.deepEqual(await main.call('event:emit', { event: 'e2e-other', payload: 4 }), { ok: null });
    await waitFor('two events', async () => (await overlay.eval('window.__seen.length')) >= 2);
    await sleep(300);
    assert.deepEqual(await overlay.eval('window.__seen'), [['e2e-ping', { n: 1, s: 'é' }], ['e2e-ping', 2]]);
  });

  it('answers the main frame of its own origin only', async () => {
    const post = `(() => { try {
        window.webkit.messageHandlers.kelvo.postMessage(${JSON.stringify(JSON.stringify({ cmd: 'check_nav', args: {} }))});
        return 'sent'; } catch { return 'refused'; } })()`;
    // A nested frame of the page's own origin, and a sandboxed one: another origin.
    await main.send('Page.enable');
    await main.send('Runtime.enable');
    await main.eval(`(() => { for (const sandbox of [null, 'allow-scripts']) {
        const f = document.createElement('iframe');
        f.className = 'e2e-frame';
        if (sandbox) f.sandbox = sandbox;
        document.body.append(f); }
      return true; })()`);
    try {
      const origins = await waitFor('both frames', async () => {
        const found = {};
        for (const e of main.events.filter((e) => e.method === 'Runtime.executionContextCreated')) {
          try {
            const id = e.params.context.id;
            if (await main.evalIn(id, 'window !== window.top')) found[await main.evalIn(id, 'origin')] = id;
          } catch {}
        }
        return found['kelvo://app'] && found.null && found;
      });
      for (const [origin, id] of Object.entries(origins)) assert.equal(await main.evalIn(id, post), 'refused', origin);
      assert.equal(await main.eval(post), 'sent');
      assert.deepEqual(await main.call('check_nav'), { ok: null });
    } finally {
      await main.eval(`(document.querySelectorAll('.e2e-frame').forEach((f) => f.remove()), true)`);
    }
  });

  it('keeps the pages on their own origin', async () => {
    // A server that would answer: a request reaching it is the policy failing.
    const seen = [];
    const server = http.createServer((req, res) => {
      seen.push(req.url);
      res.setHeader('Access-Control-Allow-Origin', '*');
      res.end('<p>elsewhere</p>');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const base = `http://127.0.0.1:${server.address().port}`;
    try {
      await main.eval(`(location.href = "${base}/navigated", true)`);
      const fetched = await main.eval(`fetch("${base}/fetched").then(() => "fetched", () => "refused")`);
      assert.equal(fetched, 'refused');
      await sleep(500);
      assert.equal(await main.eval('location.origin + location.pathname'), 'kelvo://app/index.html');
      assert.deepEqual(seen, [], 'the server saw no request');
    } finally {
      await new Promise((r) => server.close(r));
    }
    // The policy comes with the page: an inline script does not run.
    const inline = await main.eval(`(() => { const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true'; document.head.append(s); return window.__inlineRan ?? false; })()`);
    assert.equal(inline, false);
  });

  it('sends its policy with every file of its origin', async () => {
    const policy = (p) => main.eval(`fetch(${JSON.stringify(p)}).then((r) => r.headers.get('content-security-policy'))`);
    const pagePolicy = await policy('/index.html');
    assert.match(pagePolicy, /^default-src 'self';.* script-src 'self' 'sha256-/);
    const files = await main.eval(`[...document.querySelectorAll('script[src], link[rel=stylesheet], link[rel=modulepreload]')]
      .map((e) => new URL(e.src || e.href).pathname)`);
    assert.ok(files.some((f) => f.endsWith('.js')) && files.some((f) => f.endsWith('.css')), files.join());
    for (const file of [...files, '/overlay.html', '/logo.svg']) assert.equal(await policy(file), pagePolicy, file);
  });

  it('hands a second start over to the first and shows "main"', async () => {
    const second = await startKelvo(desktop, { args: ['--autostarted'] });
    const end = await second.waitExit(30000);
    assert.deepEqual(end, { code: 0, signal: null });
    await waitFor('the second-instance line', () =>
      readLog(desktop).includes('[app_lib][INFO] Second instance detected — focused existing window'), 60000);
    const shown = await waitFor('main shown', () =>
      desktop.framesOf(kelvo.pid).find((id) => desktop.mapState(id) === 'IsViewable'));
    assert.deepEqual(desktop.size(shown), { width: 600, height: 500 });
    // Framed, no taskbar entry; the window asks for no minimize function
    // (openbox keeps its button anyway, by its own policy).
    const props = desktop.x('xprop', ['-id', shown, '_MOTIF_WM_HINTS', '_NET_FRAME_EXTENTS', '_NET_WM_STATE']);
    const [flags, functions] = /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (\w+), (\w+)/.exec(props).slice(1).map(Number);
    assert.equal(flags & 1, 1, 'functions given');
    assert.equal(functions & 1, 0, 'listed one by one');
    assert.equal(functions & 8, 0, 'no minimize');
    assert.equal(functions & (2 | 4 | 16 | 32), 2 | 4 | 16 | 32, 'resize, move, maximize, close');
    assert.doesNotMatch(props, /_NET_FRAME_EXTENTS\(CARDINAL\) = 0, 0, 0, 0/);
    assert.match(props, /_NET_WM_STATE_SKIP_TASKBAR/);
    // The page learns of the map from the web process, a moment later.
    await waitFor('the main page visible', async () => (await main.eval('document.visibilityState')) === 'visible');
  });

  it('hides "main" on a close request and lives on', async () => {
    const [frame] = desktop.framesOf(kelvo.pid);
    await waitFor('main shown', () => desktop.mapState(frame) === 'IsViewable');
    desktop.x('xdotool', ['windowactivate', '--sync', frame]);
    desktop.x('xdotool', ['key', 'alt+F4']);  // openbox turns it into a close request
    await waitFor('main hidden', () => desktop.mapState(frame) === 'IsUnMapped');
    await waitFor('the close line', () =>
      readLog(desktop).includes('[app_lib][INFO] Main window close intercepted → hidden instead of destroyed'));
    assert.equal(kelvo.exitInfo, null);
    assert.deepEqual(await main.call('check_shortcut'), { ok: false });
  });
});

describe('the overlay commands', () => {
  let desktop, kelvo, overlay, frame;

  before(async () => {
    desktop = await Desktop.start();
    kelvo = await startKelvo(desktop);
    ({ overlay } = await openPages(kelvo));
    frame = await waitFor('the overlay window', () =>
      desktop.x('xdotool', ['search', '--pid', String(kelvo.pid)]).split(/\s+/).filter(Boolean)
        .find((id) => /WM_WINDOW_ROLE\(STRING\) = "overlay"/.test(desktop.x('xprop', ['-id', id, 'WM_WINDOW_ROLE']))));
  });
  after(async () => {
    overlay?.close();
    await desktop?.stop();
  });

  // The window's state as the window manager keeps it, once it has managed the map.
  const stateWhenShown = async () => {
    await waitFor('overlay mapped', () => desktop.mapState(frame) === 'IsViewable');
    await waitFor('overlay managed', () => /_NET_WM_STATE_SKIP_TASKBAR/.test(desktop.x('xprop', ['-id', frame, '_NET_WM_STATE'])));
    await sleep(200);
    return desktop.x('xprop', ['-id', frame, '_NET_WM_STATE']);
  };
  const hidden = () => waitFor('overlay unmapped', () => desktop.mapState(frame) === 'IsUnMapped');
  // Shown the way a trigger shows it: always-on-top left as it is.
  const showPlain = async () => assert.deepEqual(await overlay.call('window:show'), { ok: null });

  it('is above the others from the start, until it is hidden, and again when shown', async () => {
    await showPlain();
    assert.match(await stateWhenShown(), /_NET_WM_STATE_ABOVE/, 'shown by a trigger');
    assert.deepEqual(await overlay.call('hide_overlay'), { ok: null });
    await hidden();
    await showPlain();
    assert.doesNotMatch(await stateWhenShown(), /_NET_WM_STATE_ABOVE/, 'a trigger after a hide');
    assert.deepEqual(await overlay.call('show_overlay', { promptCount: 3 }), { ok: null });
    assert.match(await stateWhenShown(), /_NET_WM_STATE_ABOVE/, 'show_overlay');
    assert.deepEqual(await overlay.call('hide_overlay'), { ok: null });
    await hidden();
  });

  it('is no longer above once hidden, however soon the hide follows', async () => {
    for (const [what, pause] of [['at once', 0], ['a second apart', 1000]]) {
      assert.deepEqual(await overlay.call('show_overlay'), { ok: null }, what);
      await sleep(pause);
      assert.deepEqual(await overlay.call('hide_overlay'), { ok: null }, what);
      await hidden();
      await showPlain();
      assert.doesNotMatch(await stateWhenShown(), /_NET_WM_STATE_ABOVE/, what);
      assert.deepEqual(await overlay.call('hide_overlay'), { ok: null }, what);
      await hidden();
    }
  });

  it('carries out every shell operation granted to the pages, or says why Linux has no such thing', async () => {
    const png = tinyPng();
    const pngPath = path.join(desktop.home, 'one.png');
    fs.writeFileSync(pngPath, png);
    const ctx = {};
    const isPoint = (v) => Number.isInteger(v?.x) && Number.isInteger(v?.y);
    const isExtent = (v) => v?.width > 0 && v?.height > 0;
    const isScreen = (m) => m?.size?.width === 1280 && m?.size?.height === 800 && m.scaleFactor === 1;
    const linux = /is not available on Linux: \S/;
    // [key, args, wanted]: a value, a check of the value, or a pattern of the error.
    const table = [
      ['app:version', {}, '0.1.0'],
      ['app:name', {}, 'Kelvo'],
      ['app:identifier', {}, 'com.kelvo.app'],
      ['app:shell_version', {}, (v) => /^\d+\.\d+\.\d+$/.test(v)],
      ['app:package_kind', {}, null],
      ['app:register_listener', { event: 'e2e-app' }, null],
      ['app:remove_listener', { event: 'e2e-app' }, null],
      ['event:listen', { event: 'e2e-x' }, null],
      ['event:emit', { event: 'e2e-x', payload: 1 }, null],
      ['event:emit_to', { target: 'main', event: 'e2e-x', payload: 2 }, null],
      ['event:unlisten', { event: 'e2e-x' }, null],
      ['image:new', { rgba: [1, 2, 3, 4], width: 1, height: 1 }, (rid) => Number.isInteger((ctx.made = rid))],
      ['image:rgba', () => ({ rid: ctx.made }), [1, 2, 3, 4]],
      ['image:from_bytes', { bytes: [...png] }, (rid) => Number.isInteger((ctx.decoded = rid))],
      ['image:size', () => ({ rid: ctx.decoded }), { width: 2, height: 1 }],
      ['image:from_path', { path: pngPath }, (rid) => Number.isInteger((ctx.read = rid))],
      ['resources:close', () => ({ rid: ctx.read }), null],
      ['path:resolve_directory', { directory: 'appLog' }, path.join(desktop.home, '.local/share/com.kelvo.app/logs')],
      ['path:resolve', { paths: ['/a', 'b', '..', 'c'] }, '/a/c'],
      ['path:normalize', { path: '/a/./b/../c/' }, '/a/c'],
      ['path:join', { paths: ['a', 'b', 'c.txt'] }, 'a/b/c.txt'],
      ['path:dirname', { path: '/a/b/c.txt' }, '/a/b'],
      ['path:extname', { path: '/a/b/c.txt' }, 'txt'],
      ['path:basename', { path: '/a/b/c.txt', ext: '.txt' }, 'c'],
      ['path:is_absolute', { path: 'a/b' }, false],
      ['webview:get_all_webviews', {}, [{ label: 'main', windowLabel: 'main' }, { label: 'overlay', windowLabel: 'overlay' }]],
      ['webview:webview_position', {}, { x: 0, y: 0 }],
      ['webview:webview_size', {}, isExtent],
      ['webview:internal_toggle_devtools', {}, /no developer tools/],
      ['window:get_all_windows', {}, ['main', 'overlay']],
      ['window:set_size', { width: 400, height: 300 }, null],
      ['window:show', {}, null],
      ['window:set_focus', {}, null],
      ['window:center', {}, null],
      ['window:is_visible', {}, true],
      ['window:internal_toggle_maximize', {}, null],
      ['window:is_maximized', {}, (v) => typeof v === 'boolean'],
      ['window:internal_toggle_maximize', {}, null],
      ['window:scale_factor', {}, 1],
      ['window:inner_position', {}, isPoint],
      ['window:outer_position', {}, isPoint],
      ['window:inner_size', {}, isExtent],
      ['window:outer_size', {}, isExtent],
      ['window:is_fullscreen', {}, false],
      ['window:is_minimized', {}, false],
      ['window:is_focused', {}, (v) => typeof v === 'boolean'],
      ['window:is_decorated', {}, false],
      ['window:is_decorated', { label: 'main' }, true],
      ['window:is_resizable', {}, true],
      ['window:is_maximizable', {}, true],
      ['window:is_minimizable', { label: 'main' }, false],
      ['window:is_closable', {}, true],
      ['window:is_enabled', {}, true],
      ['window:is_always_on_top', {}, false],  // hide_overlay took it away before
      ['window:title', { label: 'main' }, 'Kelvo'],
      ['window:theme', {}, (v) => v === 'light' || v === 'dark'],
      ['window:current_monitor', {}, isScreen],
      ['window:primary_monitor', {}, isScreen],
      ['window:available_monitors', {}, (v) => v.length === 1 && isScreen(v[0])],
      ['window:monitor_from_point', { x: 10, y: 10 }, isScreen],
      ['window:monitor_from_point', { x: 1e300, y: 10 }, /expected numbers x and y/],
      ['window:cursor_position', {}, isPoint],
      ['window:hide', {}, null],
      ['window:is_visible', {}, false],
      ['autostart:is_enabled', {}, false],
      ['autostart:enable', {}, null],
      ['autostart:disable', {}, null],
      ['clipboard:write_text', { text: 'e2e text' }, null],
      ['clipboard:read_text', {}, 'e2e text'],
      ['global_shortcut:register', { shortcut: 'Ctrl+Alt+J' }, null],
      ['global_shortcut:unregister', { shortcuts: ['Ctrl+Alt+J'] }, null],
      // Menus and tray icons the page builds, on the hidden overlay.
      ['menu:new', { kind: 'Menu', id: 'm' }, (v) => v.id === 'm' && v.kind === 'Menu' && (ctx.menu = v.rid)],
      ['menu:new', { kind: 'MenuItem', id: 'one', text: 'One', accelerator: 'Ctrl+Shift+O' }, (v) => (ctx.one = v.rid)],
      ['menu:new', { kind: 'Check', text: 'Two', checked: true }, (v) => v.id === String(v.rid) && (ctx.two = v.rid)],
      ['menu:new', () => ({ kind: 'Icon', text: 'Three', icon: ctx.made }), (v) => (ctx.three = v.rid)],
      ['menu:new', { kind: 'Submenu', id: 'sub', text: 'Sub', items: [] }, (v) => (ctx.sub = v.rid)],
      ['menu:append', () => ({ rid: ctx.menu, items: [ctx.one] }), null],
      ['menu:prepend', () => ({ rid: ctx.menu, items: [ctx.sub] }), null],
      ['menu:insert', () => ({ rid: ctx.menu, items: [ctx.two, ctx.three], position: 1 }), null],
      ['menu:items', () => ({ rid: ctx.menu }), (v) => v.map((i) => i.rid).join() === [ctx.sub, ctx.two, ctx.three, ctx.one].join()],
      ['menu:get', () => ({ rid: ctx.menu, id: 'one' }), (v) => v.rid === ctx.one && v.kind === 'MenuItem'],
      ['menu:remove', () => ({ rid: ctx.menu, item: ctx.three }), null],
      ['menu:remove_at', () => ({ rid: ctx.menu, position: 0 }), (v) => v.rid === ctx.sub],
      ['menu:text', () => ({ rid: ctx.one }), 'One'],
      ['menu:set_text', () => ({ rid: ctx.one, text: 'Uno' }), null],
      ['menu:text', () => ({ rid: ctx.one }), 'Uno'],
      ['menu:is_enabled', () => ({ rid: ctx.one }), true],
      ['menu:set_enabled', () => ({ rid: ctx.one, enabled: false }), null],
      ['menu:is_enabled', () => ({ rid: ctx.one }), false],
      ['menu:set_accelerator', () => ({ rid: ctx.one, accelerator: null }), null],
      ['menu:is_checked', () => ({ rid: ctx.two }), true],
      ['menu:set_checked', () => ({ rid: ctx.two, checked: false }), null],
      ['menu:is_checked', () => ({ rid: ctx.two }), false],
      ['menu:set_icon', () => ({ rid: ctx.three, icon: null }), null],
      ['menu:popup', () => ({ rid: ctx.menu }), /the window overlay is not shown/],
      ['menu:create_default', {}, (v) => (ctx.default = v.rid)],
      ['menu:set_as_app_menu', () => ({ rid: ctx.default }), null],
      ['menu:set_as_window_menu', () => ({ rid: ctx.menu, label: 'main' }), null],
      ['menu:set_as_window_menu', { label: 'main' }, (v) => v.rid === ctx.menu],
      ['menu:set_as_app_menu', {}, (v) => v.rid === ctx.default],
      ['menu:set_as_windows_menu', () => ({ rid: ctx.menu }), linux],
      ['menu:set_as_help_menu', () => ({ rid: ctx.menu }), linux],
      ['tray:new', () => ({ id: 't', menu: ctx.menu, title: 'T' }), (v) => v.id === 't' && (ctx.tray = v.rid)],
      ['tray:get_by_id', { id: 't' }, (v) => v === ctx.tray],
      ['tray:set_icon', () => ({ rid: ctx.tray, icon: ctx.made }), null],
      ['tray:set_menu', () => ({ rid: ctx.tray, menu: null }), null],
      ['tray:set_tooltip', () => ({ rid: ctx.tray, tooltip: 'tip' }), null],
      ['tray:set_title', () => ({ rid: ctx.tray, title: 'T2' }), null],
      ['tray:set_visible', () => ({ rid: ctx.tray, visible: false }), null],
      ['tray:set_show_menu_on_left_click', () => ({ rid: ctx.tray, onLeftClick: false }), null],
      ['tray:set_icon_as_template', () => ({ rid: ctx.tray, asTemplate: true }), linux],
      ['tray:set_temp_dir_path', () => ({ rid: ctx.tray, path: desktop.home }), null],
      ['tray:remove_by_id', { id: 't' }, null],
    ];
    assert.equal(new Set(table.map(([key]) => key)).size, 100, 'every granted key');
    assert.deepEqual(await overlay.call('hide_overlay'), { ok: null });
    for (const [key, args, wanted] of table) {
      const r = await overlay.call(key, typeof args === 'function' ? args() : args);
      if (wanted instanceof RegExp) {
        assert.match(r.err ?? '', wanted, `${key}: ${JSON.stringify(r)}`);
      } else if (typeof wanted === 'function') {
        assert.ok('ok' in r && wanted(r.ok), `${key}: ${JSON.stringify(r)}`);
      } else {
        assert.deepEqual(r, { ok: wanted }, key);
      }
    }
    // What was closed or removed is gone.
    assert.match((await overlay.call('image:size', { rid: ctx.read })).err, /no image/);
    assert.deepEqual(await overlay.call('tray:get_by_id', { id: 't' }), { ok: null });
  });

  it('takes a global shortcut from a page: a press triggers, until the page lets go', async () => {
    const presses = () => readLog(desktop).split('Shortcut pressed').length - 1;
    assert.deepEqual(await overlay.call('global_shortcut:register', { shortcut: 'Ctrl+Alt+J' }), { ok: null });
    const before = presses();
    desktop.x('xdotool', ['key', 'ctrl+alt+j']);
    // A minute, as for every trigger elsewhere: the sanitizer build under load
    // has taken longer than the default.
    await waitFor('the press', () => presses() > before, 60000).catch((err) => {
      throw new Error(`${err.message}; the log:\n${readLog(desktop).split('\n').slice(-15).join('\n')}`);
    });
    assert.equal(presses(), before + 1, 'one press, one trigger');
    assert.deepEqual(await overlay.call('global_shortcut:unregister', { shortcut: 'Ctrl+Alt+J' }), { ok: null });
    desktop.x('xdotool', ['key', 'ctrl+alt+j']);
    await sleep(1000);
    assert.equal(presses(), before + 1);
    assert.match((await overlay.call('global_shortcut:unregister', { shortcut: 'Ctrl+Alt+J' })).err, /not registered/);
    assert.deepEqual(await overlay.call('hide_overlay'), { ok: null });
  });
});

describe('Kelvo with a provider call under way', () => {
  let desktop, kelvo, server, sockets = [];

  before(async () => {
    desktop = await Desktop.start({ tray: true });
    server = http.createServer(() => {}); // never answers
    server.on('connection', (s) => sockets.push(s));
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
  });
  after(async () => {
    for (const s of sockets) s.destroy();
    await new Promise((r) => server.close(r));
    await desktop?.stop();
  });

  it('ends with code 0 on the tray menu\'s "Exit"', async () => {
    kelvo = await startKelvo(desktop);
    const overlay = await Page.open(kelvo.inspectorPort, '/overlay.html');
    await waitFor('overlay loaded', async () => (await overlay.eval('document.readyState')) === 'complete');
    const request = {
      provider: 'Ollama', api_url: `http://127.0.0.1:${server.address().port}/v1/chat/completions`,
      api_key: '', model: 'm', system_prompt: 'p', user_text: 't',
    };
    const msg = JSON.stringify(JSON.stringify({ cmd: 'call_ai', args: { request } }));
    await overlay.eval(`(window.webkit.messageHandlers.kelvo.postMessage(${msg}), true)`);
    await waitFor('the provider request to arrive', () => sockets.length > 0);
    overlay.close();

    const guard = path.join(desktop.runtime, 'com.kelvo.app.instance');
    assert.ok(fs.existsSync(guard));
    const icon = await waitFor('the tray icon', () => desktop.trayIconOf(kelvo.pid));
    await desktop.chooseFromTrayMenu(icon, 'last');
    const end = await kelvo.waitExit(30000);
    assert.deepEqual(end, { code: 0, signal: null });
    // A start from now on is a first start again.
    assert.equal(fs.existsSync(guard), false, 'the single-instance socket is given up');
  });
});

describe('Kelvo under a StatusNotifier host', { skip: !process.env.KELVO_FAKE_WATCHER && 'KELVO_FAKE_WATCHER not set' }, () => {
  it('puts its menu on the bus and ends with code 0 on "Exit"', async () => {
    const desktop = await Desktop.start();
    try {
      const bus = await startWatcherBus(desktop);
      const tmp = path.join(desktop.home, 'tmp');
      fs.mkdirSync(tmp);
      const trayFolders = () => fs.readdirSync(tmp).filter((name) => name.startsWith('kelvo-tray-'));
      const kelvo = await startKelvo(desktop, { env: { DBUS_SESSION_BUS_ADDRESS: bus.env.DBUS_SESSION_BUS_ADDRESS, TMPDIR: tmp } });
      const [, sender, item] = await waitFor('the item registration', () => /registered (\S+) (\S+)/.exec(bus.watcher.out), 60000);
      assert.equal(trayFolders().length, 1, 'the icon file the indicator reads');

      const menu = bus.menuOf(sender, item);
      const layout = bus.call(sender, menu, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]');
      const items = [...layout.matchAll(/<\((\d+), \{([^}]*)\}/g)].map(([, id, props]) => ({
        id, label: /'label': <'([^']*)'>/.exec(props)?.[1], enabled: !/'enabled': <false>/.test(props),
      }));
      assert.deepEqual(items.map(({ label, enabled }) => [label, enabled]), [
        ['Manage Prompts', true], ['Settings', true], ['Copy Last Result', true], ['─────────', false], ['Exit', true],
      ]);
      const exit = items.find((i) => i.label === 'Exit');
      bus.call(sender, menu, 'com.canonical.dbusmenu.Event', exit.id, 'clicked', '<0>', '0');
      assert.deepEqual(await kelvo.waitExit(30000), { code: 0, signal: null });
      assert.deepEqual(trayFolders(), [], 'nothing left behind');
    } finally {
      await desktop.stop();
    }
  });
});

describe('Kelvo when its web process crashes', () => {
  it('loads both pages again, a few times, then gives up and says so', async () => {
    const desktop = await Desktop.start();
    try {
      const kelvo = await startKelvo(desktop);
      let { main, overlay } = await openPages(kelvo);
      const webProcess = () => desktop.webProcessOf(kelvo.pid);
      const lines = (text) => readLog(desktop).split(text).length - 1;
      for (let round = 1; round <= 3; round++) {
        const before = webProcess();
        main.close();
        overlay.close();
        process.kill(Number(before), 'SIGKILL');
        await waitFor(`a new web process (round ${round})`, () => webProcess() && webProcess() !== before, 30000);
        ({ main, overlay } = await openPages(kelvo));
        // The pages are the app's again: they call the shell and the program's commands.
        for (const page of [main, overlay]) assert.deepEqual(await page.call('app:name'), { ok: 'Kelvo' });
        assert.ok('ok' in await overlay.call('check_shortcut'));
        for (const label of ['main', 'overlay'])
          assert.equal(lines(`[shell][ERROR] The web process of the ${label} window crashed; loading its page again`), round);
        // Each start of a web process is said, the one before setup included.
        assert.equal(lines('[shell][INFO] Starting a web process for the pages'), round + 1);
      }
      const last = webProcess();
      main.close();
      overlay.close();
      process.kill(Number(last), 'SIGKILL');
      await waitFor('the last loss logged', () =>
        lines('[shell][ERROR] The web process of the main window crashed again; its page is not loaded again') === 1 &&
        lines('[shell][ERROR] The web process of the overlay window crashed again; its page is not loaded again') === 1);
      await sleep(1500);
      assert.equal(webProcess(), undefined, 'no web process started again');
      assert.equal(kelvo.exitInfo, null, 'the program itself runs on');
    } finally {
      await desktop.stop();
    }
  });
});

describe('a second start right after the first', () => {
  it('is still handed over and logged once setup has run', async () => {
    const desktop = await Desktop.start();
    try {
      const first = await startKelvo(desktop);
      // The guard is taken before the windows exist; a start at that moment
      // must not be lost.
      // Hand over the way a second start does, the moment the guard's socket
      // exists: a process start would often be too slow to hit this window.
      const sock = path.join(desktop.runtime, 'com.kelvo.app.instance');
      await waitFor('the guard', () => fs.existsSync(sock), 60000, 1);
      const ack = await new Promise((resolve, reject) => {
        const c = net.createConnection(sock, () => c.end('/tmp\0--autostarted\0'));
        let got = '';
        c.on('data', (d) => (got += d));
        c.on('end', () => resolve(got));
        c.on('error', reject);
      });
      assert.equal(ack, 'ok');
      assert.ok(!readLog(desktop).includes('Main window found at startup'), 'handed over before setup');
      await waitFor('the second-instance line', () =>
        readLog(desktop).includes('[app_lib][INFO] Second instance detected — focused existing window'), 60000);
      assert.ok(readLog(desktop).indexOf('Main window found at startup') <
        readLog(desktop).indexOf('Second instance detected'), 'setup ran first');
      assert.equal(first.exitInfo, null, 'the first is still running');
    } finally {
      await desktop.stop();
    }
  });
});

describe('a second start after the runtime folder came into being', () => {
  it('is handed over to the first, which listens in a private folder of its own as well', async () => {
    const desktop = await Desktop.start();
    try {
      // A runtime folder named but not there yet (a su shell, a removed /run/user).
      const env = { XDG_RUNTIME_DIR: path.join(desktop.home, 'run-later') };
      const first = await startKelvo(desktop, { env });
      await waitFor('setup', () => readLog(desktop).includes('Main window found at startup'), 60000);
      const own = path.join(desktop.home, '.cache/com.kelvo.app');
      assert.equal(fs.statSync(own).mode & 0o777, 0o700);
      assert.ok(fs.statSync(path.join(own, 'com.kelvo.app.instance')).isSocket());
      // The web engine may have made it meanwhile.
      fs.mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
      fs.chmodSync(env.XDG_RUNTIME_DIR, 0o700);
      const second = await startKelvo(desktop, { env });
      assert.deepEqual(await second.waitExit(30000), { code: 0, signal: null }, 'the second start ended');
      await waitFor('the second-instance line', () =>
        readLog(desktop).includes('[app_lib][INFO] Second instance detected — focused existing window'), 60000);
      assert.equal(first.exitInfo, null, 'the first is still running');
    } finally {
      await desktop.stop();
    }
  });
});

describe('a start with arguments', () => {
  it('ignores them, also ones the toolkit would read', async () => {
    const desktop = await Desktop.start();
    try {
      const kelvo = await startKelvo(desktop, { args: ['--display=:12345', '--autostarted', 'anything'] });
      await waitFor('the setup lines', () => readLog(desktop).includes('Main window found at startup'), 60000);
      assert.equal(kelvo.exitInfo, null, kelvo.err);
    } finally {
      await desktop.stop();
    }
  });
});

describe('a start that cannot write its log', () => {
  it('ends with code 101', async () => {
    const desktop = await Desktop.start();
    try {
      // A file where the log folder should be: no permission bits to rely on as root.
      const dir = path.join(desktop.home, '.local/share/com.kelvo.app');
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'logs'), 'not a folder');
      const kelvo = await startKelvo(desktop);
      const end = await kelvo.waitExit(60000);
      assert.deepEqual(end, { code: 101, signal: null }, kelvo.err);
    } finally {
      await desktop.stop();
    }
  });
});
