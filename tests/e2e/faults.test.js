// The whole program under faults from outside: a temporary folder that is
// missing or forbids code, the signals that end a session, what a killed
// run left behind, and a crash that would write a core file.
import { describe, it } from 'node:test';
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Desktop, kelvoPath, openPages, startKelvo, waitFor } from './harness.js';

const logFile = (d) => path.join(d.home, '.local/share/com.kelvo.app/logs/Kelvo.log');
const readLog = (d) => (fs.existsSync(logFile(d)) ? fs.readFileSync(logFile(d), 'utf8') : '');
const guardFolders = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => n.startsWith('kelvo-web-')) : []);

// The program in a mount namespace of its own, after a shell line run there as root.
const startMounted = (desktop, line, env) => startKelvo(desktop, {
  exe: 'unshare', args: ['-m', '--', 'sh', '-c', `${line} && exec "$0"`, kelvoPath()], env,
});

// What each frame's own handler gets for a call: 'answered' or 'refused'.
async function frameAnswers(page) {
  const post = `(() => { window.__e2eReply = 'pending';
    const settle = (v) => { window.__e2eReply = v; };
    try {
      window.webkit.messageHandlers.kelvo.postMessage(${JSON.stringify(JSON.stringify({ cmd: 'check_nav', args: {} }))})
        .then((r) => settle('ok' in JSON.parse(r) ? 'answered' : 'refused'), () => settle('refused'));
    } catch { settle('refused'); }
    return true; })()`;
  await page.send('Page.enable');
  await page.send('Runtime.enable');
  await page.eval(`(() => { for (const sandbox of [null, 'allow-scripts']) {
      const f = document.createElement('iframe');
      f.className = 'e2e-frame';
      if (sandbox) f.sandbox = sandbox;
      document.body.append(f); }
    return true; })()`);
  const frames = await waitFor('both frames', async () => {
    const found = {};
    for (const e of page.events.filter((e) => e.method === 'Runtime.executionContextCreated')) {
      try {
        const id = e.params.context.id;
        if (await page.evalIn(id, 'window !== window.top')) found[await page.evalIn(id, 'origin')] = id;
      } catch {}
    }
    return found['kelvo://app'] && found.null && found;
  });
  const answers = {};
  for (const [origin, id] of Object.entries(frames)) {
    await page.evalIn(id, post);
    answers[origin] = await waitFor(`the reply in ${origin}`, async () => {
      const r = await page.evalIn(id, 'window.__e2eReply');
      return r !== 'pending' && r;
    });
  }
  await page.eval(post);
  answers.main = await waitFor('the reply in the main frame', async () => {
    const r = await page.eval('window.__e2eReply');
    return r !== 'pending' && r;
  });
  return answers;
}

describe('the bridge with its frame guard', () => {
  // [what, how Kelvo is started, where the guard loads from (null: nowhere)]
  const cases = [
    ['no temporary folder', (d) => startKelvo(d, { env: { TMPDIR: path.join(d.home, 'none') } }), (d) => d.runtime],
    ['a temporary folder that forbids code', (d) => {
      fs.mkdirSync(path.join(d.home, 'tmp'));
      return startMounted(d, `mount -t tmpfs -o noexec tmpfs ${d.home}/tmp`, { TMPDIR: path.join(d.home, 'tmp') });
    }, (d) => d.runtime],
    ['no folder at all that allows code', (d) => startMounted(d,
      `mount --bind ${d.home} ${d.home} && mount -o remount,bind,noexec ${d.home}`,
      { TMPDIR: path.join(d.home, 'none') }), null],
  ];
  for (const [what, start, place] of cases) {
    it(`answers the main frame only, with ${what}`, async () => {
      const desktop = await Desktop.start();
      try {
        const kelvo = await start(desktop);
        const { main, overlay } = await openPages(kelvo);
        assert.deepEqual(await frameAnswers(main), { 'kelvo://app': 'refused', null: 'refused', main: 'answered' });
        assert.deepEqual(await overlay.call('check_shortcut'), { ok: false });
        if (place) {
          assert.equal(guardFolders(place(desktop)).length, 1, 'the guard loads from the runtime folder');
        } else {
          await waitFor('the error line', () => /The web process's frame guard has no folder to load from: .*cannot map a library as code/.test(kelvo.err + readLog(desktop)));
        }
        main.close();
        overlay.close();
      } finally {
        await desktop.stop();
      }
    });
  }
});

// Whether a uid is mapped in this process's user namespace (for a non-root
// user only where the kit could map its subordinate ids).
const uidMapped = (uid) => fs.readFileSync('/proc/self/uid_map', 'utf8').trim().split('\n')
  .map((line) => line.trim().split(/\s+/).map(Number)).some(([inner, , count]) => uid >= inner && uid < inner + count);

describe('Kelvo ended by a signal', () => {
  it('ends as on "Exit", keeps a save made just before, and leaves nothing behind', async (t) => {
    const desktop = await Desktop.start();
    const tmp = path.join(desktop.home, 'tmp');
    fs.mkdirSync(tmp);
    const env = { TMPDIR: tmp };
    try {
      // A run that was killed leaves its folder; so did earlier versions, in TMPDIR.
      let kelvo = await startKelvo(desktop, { env });
      let { main, overlay } = await openPages(kelvo);
      main.close();
      overlay.close();
      assert.equal(guardFolders(desktop.runtime).length, 1);
      process.kill(kelvo.pid, 'SIGKILL');
      await kelvo.waitExit();
      assert.equal(guardFolders(desktop.runtime).length, 1, 'left by the killed run');
      const old = path.join(tmp, 'kelvo-web-Ab12Cd');
      fs.mkdirSync(old);
      fs.writeFileSync(path.join(old, 'libkelvo-frame-guard.so'), 'old');
      // Not Kelvo's own: another user's, and one that holds something else.
      const kept = ['kelvo-web-Keep01'];
      if (uidMapped(65534)) {
        const others = path.join(tmp, 'kelvo-web-Other1');
        fs.mkdirSync(others);
        fs.chownSync(others, 65534, 65534);
        kept.push('kelvo-web-Other1');
      } else {
        t.diagnostic('no other user id to give a folder to (this user has no subordinate ids): that case is left out');
      }
      const foreign = path.join(tmp, 'kelvo-web-Keep01');
      fs.mkdirSync(foreign);
      fs.writeFileSync(path.join(foreign, 'notes.txt'), 'mine');

      for (const [round, signal] of [[1, 'SIGTERM'], [2, 'SIGINT']]) {
        kelvo = await startKelvo(desktop, { env });
        ({ main, overlay } = await openPages(kelvo));
        assert.equal(guardFolders(desktop.runtime).length, 1, `${signal}: its own folder only`);
        assert.deepEqual(guardFolders(tmp).sort(), kept.sort(), `${signal}: what is not Kelvo's stays`);
        // A save, and the signal at once: the web engine writes storage in batches.
        await main.eval(`(localStorage.setItem('mp_e2e_${round}', 'saved'), true)`);
        process.kill(kelvo.pid, signal);
        assert.deepEqual(await kelvo.waitExit(30000), { code: 0, signal: null }, signal);
        main.close();
        overlay.close();
        assert.deepEqual(guardFolders(desktop.runtime), [], `${signal}: nothing left behind`);
        assert.match(readLog(desktop), new RegExp(`\\[shell\\]\\[INFO\\] Ending on ${signal}\\n`));
      }
      kelvo = await startKelvo(desktop, { env });
      ({ main, overlay } = await openPages(kelvo));
      assert.deepEqual(await main.eval(`[localStorage.getItem('mp_e2e_1'), localStorage.getItem('mp_e2e_2')]`), ['saved', 'saved']);
      main.close();
      overlay.close();
    } finally {
      await desktop.stop();
    }
  });
});

// A core file would hold what the processes hold: the API keys in the clear.
describe('Kelvo killed by a signal that dumps core', () => {
  const cores = (dir) => fs.readdirSync(dir).filter((n) => n.startsWith('core'));
  // sh's arguments that run `cmd args...` with cores allowed as far as the hard
  // limit lets a user allow them, working in `dir` (where the kernel writes them).
  const inCoreFolder = (dir, cmd, ...args) =>
    ['-c', 'ulimit -c "$(ulimit -H -c)" && cd "$1" && shift && exec "$0" "$@"', cmd, dir, ...args];

  it('leaves no core file of its own process or its web process', async (t) => {
    const desktop = await Desktop.start();
    try {
      const dir = path.join(desktop.home, 'cores');
      fs.mkdirSync(dir);
      // Only where the kernel writes such a file for a process that may dump.
      const control = spawn('sh', inCoreFolder(dir, 'sleep', '600'), { stdio: 'ignore' });
      await new Promise((r) => setTimeout(r, 300));
      process.kill(control.pid, 'SIGABRT');
      await new Promise((r) => control.on('exit', r));
      if (cores(dir).length === 0) return t.skip('no core files are written here');
      for (const f of cores(dir)) fs.rmSync(path.join(dir, f));

      const kelvo = await startKelvo(desktop, { exe: 'sh', args: inCoreFolder(dir, kelvoPath()) });
      const { main, overlay } = await openPages(kelvo);
      main.close();
      overlay.close();
      process.kill(Number(desktop.webProcessOf(kelvo.pid)), 'SIGABRT');
      await waitFor('the web process gone', () => readLog(desktop).includes('window crashed; loading its page again'), 30000);
      await openPages(kelvo).then(({ main, overlay }) => (main.close(), overlay.close()));
      assert.deepEqual(cores(dir), [], 'none of the web process');
      process.kill(kelvo.pid, 'SIGABRT');
      assert.equal((await kelvo.waitExit(30000))?.signal, 'SIGABRT');
      assert.deepEqual(cores(dir), [], 'none of the program');
    } finally {
      await desktop.stop();
    }
  });
});

describe('Kelvo when WebKit loses its pages without a word', { skip: !process.env.KELVO_UNREPORTED_LIB && 'KELVO_UNREPORTED_LIB not set' }, () => {
  // A preloaded library of the tests stands in for WebKit's silence.
  const start = (desktop, mode) => {
    const asan = ['verify_asan_link_order=0', process.env.ASAN_OPTIONS].filter(Boolean).join(':');
    return startKelvo(desktop, {
      env: { LD_PRELOAD: process.env.KELVO_UNREPORTED_LIB, KELVO_UNREPORTED: mode, ASAN_OPTIONS: asan },
    });
  };
  const count = (log, line) => log.split(line).length - 1;
  const working = async (pages) => {
    for (const page of pages) assert.deepEqual(await page.call('app:name'), { ok: 'Kelvo' });
  };

  it('loads a page whose first load stopped at once, not after the late-load wait', async () => {
    const desktop = await Desktop.start();
    try {
      const kelvo = await start(desktop, 'first-load');
      const { main, overlay } = await openPages(kelvo);
      await working([main, overlay]);
      const log = readLog(desktop);
      assert.equal(count(log, "[shell][ERROR] The load of the main window's page stopped unreported; loading its page again"), 1, log);
      assert.doesNotMatch(log, /has not loaded in|overlay window's page|went away/);
      main.close();
      overlay.close();
    } finally {
      await desktop.stop();
    }
  });

  it('loads both pages again when their web process went away unreported', async () => {
    const desktop = await Desktop.start();
    try {
      const kelvo = await start(desktop, 'process-loss');
      let { main, overlay } = await openPages(kelvo);
      const webProcess = () => desktop.webProcessOf(kelvo.pid);
      const before = webProcess();
      main.close();
      overlay.close();
      process.kill(Number(before), 'SIGKILL');
      await waitFor('a new web process', () => webProcess() && webProcess() !== before, 30000);
      ({ main, overlay } = await openPages(kelvo));
      await working([main, overlay]);
      const log = readLog(desktop);
      for (const label of ['main', 'overlay'])
        assert.equal(count(log, `[shell][ERROR] The page of the ${label} window went away unreported; loading its page again`), 1, log);
      assert.doesNotMatch(log, /crashed|has not loaded in|stopped unreported/);
      main.close();
      overlay.close();
    } finally {
      await desktop.stop();
    }
  });
});
