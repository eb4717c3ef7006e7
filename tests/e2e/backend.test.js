// The GTK backend on its own, through a small program of its own (the real
// application record and pages, a few commands): threads, replies, events.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Desktop, openPages, Page, recordEvents, startKelvo, waitFor, sleep } from './harness.js';

const probe = process.env.KELVO_PROBE;

const nested = (depth) => (depth === 0 ? [] : [nested(depth - 1)]);

describe('the shell backend', { skip: !probe && 'KELVO_PROBE not set' }, () => {
  let desktop, app, main, overlay;

  before(async () => {
    // No tray: the probe's icon would be one more of its shown windows.
    desktop = await Desktop.start({ tray: false });
    app = await startKelvo(desktop, { exe: probe });
    ({ main, overlay } = await openPages(app));
  });
  after(async () => {
    main?.close();
    overlay?.close();
    await desktop?.stop();
  });

  it('carries window operations from other threads to the main thread', async () => {
    assert.deepEqual(await main.call('worker_window', { op: 'show' }), { ok: true });
    await waitFor('overlay visible', async () => (await overlay.eval('document.visibilityState')) === 'visible');
    assert.equal(await overlay.eval('window.innerWidth + "x" + window.innerHeight'), '420x520');
    // The overlay's definition: above the others, no taskbar entry, no frame.
    const [shown] = desktop.x('xdotool', ['search', '--onlyvisible', '--pid', String(app.pid)]).split(/\s+/).filter(Boolean);
    const state = desktop.x('xprop', ['-id', shown, '_NET_WM_STATE', '_NET_FRAME_EXTENTS', 'WM_WINDOW_ROLE']);
    assert.match(state, /_NET_WM_STATE_ABOVE/);
    assert.match(state, /_NET_WM_STATE_SKIP_TASKBAR/);
    assert.match(state, /_NET_FRAME_EXTENTS\(CARDINAL\) = 0, 0, 0, 0/);
    assert.match(state, /WM_WINDOW_ROLE\(STRING\) = "overlay"/);
    assert.deepEqual(await main.call('worker_window', { op: 'size' }), { ok: true });
    await waitFor('overlay resized', async () => (await overlay.eval('window.innerWidth + "x" + window.innerHeight')) === '333x222');
    assert.deepEqual(await main.call('worker_window', { op: 'hide' }), { ok: true });
    await waitFor('overlay hidden', async () => (await overlay.eval('document.visibilityState')) === 'hidden');
  });

  it('answers every call exactly once, whatever the command does', async () => {
    const cases = [
      ['a reply from the command', 'echo', { a: [1, 'é'] }, { ok: { a: [1, 'é'] } }],
      ['a deeply nested argument', 'echo', { a: nested(100) }, { ok: { a: nested(100) } }],
      ['the label of the calling view', 'whoami', { label: 'main' }, { ok: 'overlay' }],
      ['a rejection', 'fail', {}, { err: 'it failed' }],
      ['a call let go unanswered', 'drop', {}, { err: 'Command drop ended without an answer' }],
      ['a reply that is not JSON', 'bad_reply', {}, { err: 'Command bad_reply gave an invalid reply' }],
    ];
    for (const [what, cmd, args, expected] of cases) assert.deepEqual(await overlay.call(cmd, args), expected, what);
  });

  it('gives both views one web process and one live page storage', async () => {
    await main.eval('(localStorage.setItem("e2e_shared", "from main"), true)');
    assert.equal(await overlay.eval('localStorage.getItem("e2e_shared")'), 'from main');
    const webProcesses = desktop.x('ps', ['-o', 'comm=', '--ppid', String(app.pid)])
      .split('\n').filter((name) => name.startsWith('WebKitWebProces'));
    assert.equal(webProcesses.length, 1);
  });

  it('refuses messages that are not bridge calls', async () => {
    for (const message of ['123', '"{"', JSON.stringify(JSON.stringify({ cmd: 5 })),
      JSON.stringify(JSON.stringify({ cmd: 'echo', args: [1] })), '({cmd: "echo"})',
      // Nested far too deep to be written out again.
      `'{"cmd":"echo","args":{"a":' + '['.repeat(200000) + ']'.repeat(200000) + '}}'`]) {
      const r = await main.eval(`window.webkit.messageHandlers.kelvo.postMessage(${message}).then(JSON.parse)`);
      assert.deepEqual(r, { err: 'invalid bridge message' }, message.slice(0, 40));
    }
  });

  it('refuses a message far longer than any real call, with a clear error, and goes on answering', async () => {
    const post = (padding) => main.eval(`window.webkit.messageHandlers.kelvo.postMessage(
      JSON.stringify({ cmd: 'whoami', args: { pad: 'x'.repeat(${padding}) } })).then(JSON.parse)`);
    const frame = JSON.stringify({ cmd: 'whoami', args: { pad: '' } }).length;
    const limit = 64 * 1024 * 1024;
    assert.deepEqual(await post(8 * 1024 * 1024), { ok: 'main' }, 'a selection of 8 MiB');
    assert.deepEqual(await post(limit - frame + 1), {
      err: `bridge message refused: it is ${limit + 1} characters long, and a message may have at most ${limit}`,
    });
    assert.deepEqual(await main.call('whoami'), { ok: 'main' });
  });

  it('reads an image only from a regular file of a bounded size', async () => {
    const dir = fs.mkdtempSync(path.join(desktop.home, 'images-'));
    const fifo = path.join(dir, 'pipe.png');
    execFileSync('mkfifo', [fifo]);
    const big = path.join(dir, 'big.png');
    fs.writeFileSync(big, '');
    fs.truncateSync(big, 16 * 1024 * 1024 + 1);
    const zero = path.join(dir, 'zero.png');
    fs.symlinkSync('/dev/zero', zero);
    const missing = path.join(dir, 'missing.png');
    const notRegular = (p) => `cannot read ${p}: not a regular file`;
    const cases = [
      [fifo, notRegular(fifo)],
      ['/dev/zero', notRegular('/dev/zero')],
      [zero, notRegular(zero)],
      [dir, notRegular(dir)],
      [big, `cannot read ${big}: it is larger than the 16 MiB an image file may have`],
      [missing, `cannot read ${missing}: No such file or directory`],
    ];
    for (const [file, err] of cases) assert.deepEqual(await overlay.call('image:from_path', { path: file }), { err }, file);
    assert.deepEqual(await overlay.call('whoami'), { ok: 'overlay' });
  });

  it('sends native events from any thread to the windows that listen', async () => {
    await main.eval(recordEvents);
    await overlay.eval(recordEvents);
    assert.deepEqual(await overlay.call('event:listen', { event: 'native-event' }), { ok: null });
    assert.deepEqual(await main.call('emit_native', { x: 1 }), { ok: null });
    await waitFor('the event in the overlay', async () => (await overlay.eval('window.__seen.length')) === 1);
    assert.deepEqual(await overlay.eval('window.__seen'), [['native-event', { x: 1 }]]);
    // Listening twice and stopping once still listens.
    await overlay.call('event:listen', { event: 'native-event' });
    await overlay.call('event:unlisten', { event: 'native-event' });
    await main.call('emit_native', { x: 2 });
    await waitFor('the second event', async () => (await overlay.eval('window.__seen.length')) === 2);
    await overlay.call('event:unlisten', { event: 'native-event' });
    await main.call('emit_native', { x: 3 });
    await sleep(300);
    assert.equal(await overlay.eval('window.__seen.length'), 2);
    assert.deepEqual(await main.eval('window.__seen'), []);
  });

  it('forgets the listeners of a page that was loaded anew', async () => {
    assert.deepEqual(await main.call('event:listen', { event: 'native-event' }), { ok: null });
    await main.eval('(location.reload(), true)');
    await sleep(500);
    await waitFor('main reloaded', async () => (await main.eval('document.readyState')) === 'complete');
    await main.eval(recordEvents);
    await main.call('emit_native', { x: 4 });
    await sleep(300);
    assert.deepEqual(await main.eval('window.__seen'), []);
  });
});

describe('the shell backend across runs', { skip: !probe && 'KELVO_PROBE not set' }, () => {
  it('ends with the code given to exit and keeps page storage for the next run', async () => {
    const desktop = await Desktop.start();
    try {
      const first = await startKelvo(desktop, { exe: probe });
      let main = await Page.open(first.inspectorPort, '/index.html');
      await main.eval('(localStorage.setItem("e2e_persist", "kept"), true)');
      main.call('quit').catch(() => {}); // the reply may not outlive the program
      assert.deepEqual(await first.waitExit(10000), { code: 7, signal: null });
      main.close();

      const second = await startKelvo(desktop, { exe: probe });
      main = await Page.open(second.inspectorPort, '/index.html');
      await waitFor('main loaded', async () => (await main.eval('document.readyState')) === 'complete');
      assert.equal(await main.eval('localStorage.getItem("e2e_persist")'), 'kept');
      main.close();
    } finally {
      await desktop.stop();
    }
  });
});
