// Whole-program test kit: a private network namespace with loopback only, a
// private X display with a window manager and a system tray, a throwaway
// home, the program started with the WebKit inspector on a loopback port, and
// a client for that inspector. Every process started here is ended by its pid.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
const top = path.resolve(here, '../..');
const require = createRequire(path.join(top, 'web/package.json'));
const WebSocket = require('ws');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whole-program runs see the loopback interface only, so nothing the program
// or its pages ask for (the style sheet's web font included) can leave the
// machine: the first import re-executes this process in a network namespace
// of its own and brings loopback up there, before any X server or program is
// started. The outer process only waits and passes signals on.
const PRIVATE_NET = 'KELVO_E2E_PRIVATE_NET';

export function networkInterfaces(pid = 'self') {
  return fs.readFileSync(`/proc/${pid}/net/dev`, 'utf8').split('\n').slice(2)
    .map((line) => line.split(':')[0].trim()).filter(Boolean);
}

// Whether newuidmap can map this user's subordinate ids (/etc/subuid, /etc/subgid).
function hasSubordinateIds() {
  const { username, uid } = os.userInfo();
  const listed = (file) => {
    try {
      return fs.readFileSync(file, 'utf8').split('\n').some((line) => [username, String(uid)].includes(line.split(':')[0]));
    } catch {
      return false;
    }
  };
  const onPath = (tool) => (process.env.PATH || '').split(':').some((dir) => {
    try {
      fs.accessSync(path.join(dir, tool), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
  return listed('/etc/subuid') && listed('/etc/subgid') && onPath('newuidmap') && onPath('newgidmap');
}

async function intoPrivateNetwork() {
  if (process.env[PRIVATE_NET] !== '1') {
    // As root a namespace of its own is enough; otherwise inside a user namespace,
    // with the user's subordinate ids beside root where it has some, so that a
    // test can give a file to another user as root can. A mount namespace too,
    // so a test may mount a small file system of its own.
    const unshare = process.getuid() === 0 ? ['-n', '-m'] : ['-r', ...(hasSubordinateIds() ? ['--map-auto'] : []), '-n', '-m'];
    const child = spawn('unshare', [...unshare, '--', process.execPath, ...process.execArgv, ...process.argv.slice(1)], {
      stdio: 'inherit',
      env: { ...process.env, [PRIVATE_NET]: '1' },
    });
    for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => child.kill(sig));
    const code = await new Promise((resolve) => {
      child.on('error', (err) => {
        console.error(`cannot start a private network namespace (unshare): ${err.message}`);
        resolve(1);
      });
      child.on('exit', (c, signal) => resolve(c ?? (signal ? 128 : 1)));
    });
    process.exit(code);
  }
  const others = networkInterfaces().filter((name) => name !== 'lo');
  if (others.length) throw new Error(`the private network namespace has other interfaces: ${others.join(', ')}`);
  execFileSync('ip', ['link', 'set', 'lo', 'up']);
  if (!/<[^>]*\bUP\b[^>]*>/.test(execFileSync('ip', ['-o', 'link', 'show', 'lo'], { encoding: 'utf8' }))) {
    throw new Error('loopback did not come up in the private network namespace');
  }
}
await intoPrivateNetwork();

// A promise that fails once `ms` have passed without it settling.
export function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Polls fn until it gives a truthy value. A try that outlasts the deadline
// ends the wait as well: a call that never returns must not hold it for ever.
export async function waitFor(what, fn, timeoutMs = 15000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await within(Math.max(end - Date.now(), 1), 'a try', Promise.resolve().then(fn));
      if (v) return v;
    } catch (err) {
      last = err;
    }
    const left = end - Date.now();
    if (left <= 0) break;
    await sleep(Math.min(everyMs, left));
  }
  throw new Error(`timed out waiting for ${what}` + (last ? `: ${last.message ?? last}` : ''));
}

// A free loopback port for a server that a program opens later (the
// inspector). Taken below the range the kernel hands out to outgoing
// connections, so that none of the connections the machine makes meanwhile
// can take it between this check and the program's own bind.
export async function freePort() {
  let low = 32768;
  try {
    low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || low;
  } catch {}
  const from = Math.max(1024, low - 12000);
  for (let attempt = 0; attempt < 100; attempt++) {
    const port = from + Math.floor(Math.random() * (low - from));
    const free = await new Promise((resolve) => {
      const s = net.createServer();
      s.once('error', () => resolve(false));
      s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error('no free port below ' + low);
}

// One started process, with its output kept.
export class Proc {
  constructor(cmd, args, opts = {}) {
    this.cmd = cmd;
    this.out = '';
    this.err = '';
    this.child = spawn(cmd, args, { stdio: opts.stdio ?? ['ignore', 'pipe', 'pipe'], env: opts.env });
    this.child.stdout?.on('data', (d) => (this.out += d));
    this.child.stderr?.on('data', (d) => (this.err += d));
    this.exited = new Promise((resolve) =>
      this.child.on('exit', (code, signal) => resolve({ code, signal })),
    );
    this.exitInfo = null;
    this.exited.then((e) => (this.exitInfo = e));
  }
  get pid() {
    return this.child.pid;
  }
  async waitExit(timeoutMs = 10000) {
    const t = sleep(timeoutMs).then(() => null);
    return Promise.race([this.exited, t]);
  }
  async stop() {
    if (this.exitInfo || this.child.exitCode !== null || this.child.signalCode !== null) return;
    try {
      process.kill(this.child.pid, 'SIGTERM');
    } catch {}
    if (await this.waitExit(3000)) return;
    try {
      process.kill(this.child.pid, 'SIGKILL');
    } catch {}
    await this.waitExit(3000);
  }
}

// Xvfb on a display number it picks itself, a window manager (openbox unless
// `wm` names another of WINDOW_MANAGERS), and a system tray (trayer) unless
// `tray: false`: without one the program shows its main window at start.
// `screen` is Xvfb's WIDTHxHEIGHTxDEPTH.
export class Desktop {
  static async start(opts = {}) {
    const d = new Desktop();
    try {
      await d.#start(opts);
    } catch (err) {
      await d.stop();
      throw err;
    }
    return d;
  }
  async #start({ tray = true, wm = 'openbox', screen = '1280x800x24' }) {
    const d = this;
    d.home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-e2e-'));
    d.runtime = path.join(d.home, 'run');
    fs.mkdirSync(d.runtime, { mode: 0o700 });
    d.procs = [];
    // Only the abstract socket, which belongs to this network namespace: a
    // socket file in /tmp/.X11-unix is shared with every other namespace, so
    // X servers of tests running side by side would take each other's display.
    // The number is reserved apart, since servers of other namespaces cannot
    // see this one and the compiled keymaps are files named by display number.
    d.displayLock = reserveDisplay();
    const xvfb = new Proc('Xvfb', [`:${d.displayLock.n}`, '-displayfd', '3', '-screen', '0', screen,
      '-nolisten', 'tcp', '-nolisten', 'unix'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    d.procs.push(xvfb);
    const num = await new Promise((resolve, reject) => {
      let buf = '';
      xvfb.child.stdio[3].on('data', (c) => {
        buf += c;
        if (buf.includes('\n')) resolve(buf.trim());
      });
      xvfb.exited.then(() => reject(new Error('Xvfb ended: ' + xvfb.err)));
    });
    d.display = ':' + num;
    d.env = {
      PATH: process.env.PATH,
      HOME: d.home,
      XDG_RUNTIME_DIR: d.runtime,
      XDG_CONFIG_HOME: path.join(d.home, '.config'),
      XDG_DATA_HOME: path.join(d.home, '.local/share'),
      XDG_CACHE_HOME: path.join(d.home, '.cache'),
      DISPLAY: d.display,
      GDK_BACKEND: 'x11',
      DBUS_SESSION_BUS_ADDRESS: 'disabled:',
      NO_AT_BRIDGE: '1',
      LANG: 'C.UTF-8',
    };
    // A sanitizer build is told what to do with a report.
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) if (process.env[name]) d.env[name] = process.env[name];
    // Openbox once ended at start with code 1 and said nothing on stderr on
    // a loaded machine; what it wrote to its own log is kept, and it gets a
    // second start before the test gives up.
    const own = path.join(d.env.XDG_CACHE_HOME, 'openbox/openbox.log');
    const { cmd, args, env = d.env } = await WINDOW_MANAGERS[wm](d);
    for (let attempt = 1; ; attempt++) {
      const manager = new Proc(cmd, args, { env });
      d.procs.push(manager);
      const up = await waitFor('the window manager', () => manager.exitInfo ? 'ended' : d.wmRunning(), 30000);
      if (up !== 'ended') break;
      await sleep(300); // what it said may still be in the pipe
      const log = fs.existsSync(own) ? fs.readFileSync(own, 'utf8').trim().slice(-1000) : '';
      const why = `${wm} ended (${JSON.stringify(manager.exitInfo)}) on ${d.env.DISPLAY}: ${manager.err.trim()} ${log}` +
        ` (Xvfb ${xvfb.exitInfo ? 'ended: ' + xvfb.err.trim().slice(-500) : 'running'})`;
      if (attempt === 2 || xvfb.exitInfo) throw new Error(`the window manager did not start: ${why}`);
      console.error(`# ${why}; starting it again`);
    }
    if (tray) {
      const trayer = new Proc(
        'trayer',
        ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32', '--SetDockType', 'true'],
        { env: d.env },
      );
      d.procs.push(trayer);
      await waitFor('the system tray', () => d.trayRunning(), 30000);
    }
  }
  x(cmd, args) {
    // A tool stuck on a busy X server fails instead of blocking every wait.
    return execFileSync(cmd, args, { env: this.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 20000 });
  }
  wmRunning() {
    return /_NET_SUPPORTING_WM_CHECK\(WINDOW\)/.test(this.x('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']));
  }
  trayRunning() {
    return this.x('xdotool', ['search', '--classname', 'trayer']).trim().length > 0;
  }
  // X windows of one process whose title is exactly `title`.
  windowsNamed(title, pid) {
    let ids = [];
    try {
      ids = this.x('xdotool', ['search', '--name', `^${title}$`]).split(/\s+/).filter(Boolean);
    } catch {
      return [];
    }
    // A window may go away between the search and the look at it.
    return ids.filter((id) => {
      try {
        return !pid || this.windowPid(id) === pid;
      } catch {
        return false;
      }
    });
  }
  // The pid of the web process of a program's views, if one runs.
  webProcessOf(pid) {
    return this.x('ps', ['-o', 'pid=,comm=', '--ppid', String(pid)])
      .split('\n').map((l) => l.trim().split(/\s+/)).find(([, comm]) => comm?.startsWith('WebKitWebProces'))?.[0];
  }
  windowPid(id) {
    const m = /= (\d+)/.exec(this.x('xprop', ['-id', id, '_NET_WM_PID']));
    return m ? Number(m[1]) : null;
  }
  mapState(id) {
    return /Map State: (\w+)/.exec(this.x('xwininfo', ['-id', id]))?.[1];
  }
  size(id) {
    const out = this.x('xwininfo', ['-id', id]);
    return { width: Number(/Width: (\d+)/.exec(out)[1]), height: Number(/Height: (\d+)/.exec(out)[1]) };
  }
  // The program's status icon embedded in the tray: a small mapped window of its own.
  trayIconOf(pid) {
    return this.windowsNamed('Kelvo', pid).find((id) => {
      const { width, height } = this.size(id);
      return this.mapState(id) === 'IsViewable' && width <= 64 && height <= 64;
    });
  }
  // The program's own top-level windows titled "Kelvo" (the status icon left out).
  framesOf(pid) {
    return this.windowsNamed('Kelvo', pid).filter((id) => this.size(id).width > 64);
  }
  // Opens the icon's menu with a left click and picks an item by keyboard:
  // 'last' is reached with one Up from the top.
  // The keys go only once the menu is shown: from then on it holds the
  // keyboard (a fixed pause could end before a loaded machine shows it).
  async chooseFromTrayMenu(icon, which = 'last') {
    const pid = this.windowPid(icon);
    this.x('xdotool', ['mousemove', '--window', icon, '8', '8', 'click', '1']);
    await waitFor('the tray menu', () => this.popupMenusOf(pid).length > 0, 10000);
    this.x('xdotool', ['key', which === 'last' ? 'Up' : 'Down', 'Return']);
  }
  // Shown popup menus of one process.
  popupMenusOf(pid) {
    let ids = [];
    try {
      ids = this.x('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]).split(/\s+/).filter(Boolean);
    } catch {
      return [];
    }
    return ids.filter((id) => /_NET_WM_WINDOW_TYPE_POPUP_MENU/.test(this.x('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE'])));
  }
  // The whole screen into build/screenshots/<name>.png, to look at; a
  // build without the tool writes nothing.
  screenshot(name) {
    const build = process.env.KELVO_BUILD_DIR ?? path.join(top, 'build');
    const tool = process.env.KELVO_SCREENSHOT ?? path.join(build, 'tests/e2e/kelvo_screenshot');
    if (!fs.existsSync(tool)) return null;
    const file = path.join(build, 'screenshots', `${name}.png`);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    this.x(tool, [file]);
    return file;
  }
  async stop() {
    for (const p of [...(this.procs ?? [])].reverse()) await p.stop();
    if (this.home) {
      // A child of a program that has just ended (its web process, writing its
      // shader cache) may go on writing under the home for a while on a loaded
      // machine: it is waited for, and ended if it does not end of itself.
      await endProcessesOfHome(this.home);
      fs.rmSync(this.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    }
    if (this.displayLock) fs.rmSync(this.displayLock.file, { force: true });
  }
}

// The window managers a desktop can run: what starts each ({ cmd, args, env }).
export const WINDOW_MANAGERS = {
  openbox: async () => ({ cmd: 'openbox', args: ['--sm-disable'] }),
  // A minimal configuration of its own: no first-run wizard, no bar.
  i3: async (d) => {
    const conf = path.join(d.home, 'i3.conf');
    // The first line tells the current format; without it i3 converts the file and adds a bar.
    fs.writeFileSync(conf, '# i3 config file (v4)\nfont pango:monospace 8\nfocus_follows_mouse no\n');
    return { cmd: 'i3', args: ['-c', conf] };
  },
  fluxbox: async () => ({ cmd: 'fluxbox', args: [] }),
  // Its own compositor on. It reads its settings from xfconfd, which it
  // finds on a session bus of its own (the program keeps none).
  xfwm4: async (d) => {
    const bus = await startSessionBus(d);
    const xfconfd = new Proc('/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd', [], { env: bus.env });
    d.procs.push(xfconfd);
    await waitFor('xfconfd on the bus', () => /org\.xfce\.Xfconf/.test(bus.call('org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.ListNames')), 30000);
    return { cmd: 'xfwm4', args: ['--compositor=on'], env: bus.env };
  },
};

// A display number no other X server of this machine uses: far above the ones
// that servers scanning from 0 take, and held by a file of ours (one left by
// a test that died is taken over).
function reserveDisplay() {
  for (let i = 0; i < 500; i++) {
    const n = 200 + Math.floor(Math.random() * 800);
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    const file = `/tmp/kelvo-e2e-display-${n}.lock`;
    try {
      fs.writeFileSync(file, String(process.pid), { flag: 'wx' });
      return { n, file };
    } catch {
      let owner = 0;
      try {
        owner = Number(fs.readFileSync(file, 'utf8'));
        process.kill(owner, 0);
      } catch (err) {
        // One of another user's (root's, before a user's run) stays where
        // it is: /tmp lets only its owner remove it. Another number then.
        if (owner && err.code === 'ESRCH') {
          try {
            fs.rmSync(file, { force: true });
          } catch {}
        }
      }
    }
  }
  throw new Error('no free X display number');
}

export function kelvoPath() {
  const build = process.env.KELVO_BUILD_DIR ?? path.join(top, 'build');
  return process.env.KELVO_EXE ?? path.join(build, 'src/app/kelvo');
}

// The programs started here, by inspector port, for what a failed start says.
const started = new Map();

// Starts the program with the inspector on a free loopback port.
export async function startKelvo(desktop, { args = [], env = {}, exe = kelvoPath() } = {}) {
  const port = await freePort();
  const proc = new Proc(exe, args, {
    env: { ...desktop.env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`, ...env },
  });
  proc.inspectorPort = port;
  proc.desktop = desktop;
  started.set(port, proc);
  desktop.procs.push(proc);
  return proc;
}

export async function inspectorTargets(port) {
  const res = await fetch(`http://127.0.0.1:${port}/`, { signal: AbortSignal.timeout(10000) });
  return res.text();
}

function run(cmd, args, timeout) {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout });
  } catch (err) {
    return `(${cmd} failed: ${err.message})\n${err.stdout ?? ''}`;
  }
}

// Whether this process may read another's memory, as gdb must.
function mayLookInside(pid) {
  try {
    fs.closeSync(fs.openSync(`/proc/${pid}/mem`, 'r'));
    return true;
  } catch {
    return false;
  }
}

// What a start that did not bring up its pages leaves to go on: the
// program's own lines, its processes, and the stacks of their threads.
export function startReport(proc) {
  const end = proc.exitInfo ? `it ended with ${JSON.stringify(proc.exitInfo)}` : 'it is still running';
  const parts = [end, `its output:\n${proc.out.slice(-6000)}`, `its errors:\n${proc.err.slice(-4000)}`];
  if (!proc.exitInfo) {
    const tree = run('ps', ['-o', 'pid=,stat=,etime=,comm=', '--pid', String(proc.pid), '--ppid', String(proc.pid)], 10000);
    parts.push(`its processes:\n${tree}`);
    for (const pid of tree.split('\n').map((l) => Number(l.trim().split(/\s+/)[0])).filter(Boolean)) {
      // The program's processes are not dumpable: only root may look inside.
      if (!mayLookInside(pid)) {
        parts.push(`stacks of ${pid}: left out (not dumpable, and this is not root)`);
        continue;
      }
      parts.push(`stacks of ${pid}:\n` + run('gdb', ['-p', String(pid), '-batch', '-nx', '-ex', 'set pagination off',
        '-ex', 'thread apply all bt 30'], 60000).split('\n').filter((l) => /^(Thread|#)/.test(l)).join('\n'));
    }
  }
  return parts.join('\n');
}

// The processes whose environment names `home` as theirs: this desktop's
// programs and whatever they started, whoever is their parent now.
function processesOfHome(home) {
  const needle = `\0HOME=${home}\0`;
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (('\0' + fs.readFileSync(`/proc/${entry}/environ`, 'latin1')).includes(needle)) found.push(Number(entry));
    } catch {
      // gone meanwhile, or another user's
    }
  }
  return found;
}

async function endProcessesOfHome(home, graceMs = 20000) {
  const deadline = Date.now() + graceMs;
  let left = processesOfHome(home);
  while (left.length && Date.now() < deadline) {
    await sleep(100);
    left = processesOfHome(home);
  }
  for (const pid of left) {
    try {
      const comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      console.error(`# ${comm} (${pid}) still ran under ${home} ${graceMs / 1000} s after its desktop stopped; ended`);
      process.kill(pid, 'SIGKILL');
    } catch {
      // ended meanwhile
    }
  }
  for (let i = 0; i < 50 && processesOfHome(home).length; i++) await sleep(100);
}

// One page of the running program, driven through the inspector protocol.
export class Page {
  // Generous: on a loaded machine the first start of WebKit can take long.
  static async open(port, pageFile, timeoutMs = 60000) {
    try {
      const ws = await waitFor(`the inspector target ${pageFile}`, async () => {
        const html = await inspectorTargets(port);
        const re = /class="targeturl">([^<]*)<\/div>.*?(\/socket\/\d+\/\d+\/WebPage)/g;
        for (const m of html.matchAll(re)) if (m[1].endsWith(pageFile)) return m[2];
        return null;
      }, timeoutMs, 200);
      const page = new Page(`ws://127.0.0.1:${port}${ws}`, started.get(port));
      await page.ready;
      return page;
    } catch (err) {
      const proc = started.get(port);
      if (proc && !err.reported) {
        err.message += `; ${startReport(proc)}`;
        err.reported = true;
      }
      throw err;
    }
  }
  // `proc`, the program that serves the page, is reported on when the
  // connection drops under a pending call.
  constructor(url, proc) {
    this.nextId = 1;
    this.pending = new Map();
    // Called with (method, params) for each protocol event of the page.
    this.listeners = new Set();
    this.events = [];
    this.ws = new WebSocket(url);
    // A page that goes away (the program ended) fails what is still pending.
    this.ws.on('close', async () => {
      const waiting = [...this.pending.values()];
      this.pending.clear();
      if (!waiting.length) return;
      // The connection drops a moment before the program's end is seen.
      if (proc) await Promise.race([proc.exited, sleep(2000)]);
      const err = new Error('the inspector connection closed' + (proc ? `; ${startReport(proc)}` : ''));
      err.reported = Boolean(proc);
      for (const p of waiting) p.reject(err);
    });
    this.ready = new Promise((resolve, reject) => {
      // A page that never announces itself (its web process gone) fails the open.
      const late = setTimeout(() => reject(new Error('the inspector target did not announce itself')), 30000);
      this.ws.on('close', () => reject(new Error('the inspector connection closed')));
      this.ws.on('error', reject);
      this.ws.on('message', (data) => {
        const msg = JSON.parse(String(data));
        if (msg.method === 'Target.targetCreated') {
          this.targetId = msg.params.targetInfo.targetId;
          clearTimeout(late);
          resolve();
        } else if (msg.method === 'Target.dispatchMessageFromTarget') {
          const inner = JSON.parse(msg.params.message);
          if (inner.method) this.events.push(inner);  // e.g. Runtime.executionContextCreated
          const p = this.pending.get(inner.id);
          if (p) {
            this.pending.delete(inner.id);
            inner.error ? p.reject(new Error(JSON.stringify(inner.error))) : p.resolve(inner.result);
          } else if (inner.method) {
            for (const fn of this.listeners) fn(inner.method, inner.params);
          }
        }
      });
    });
  }
  // Every call has a time limit: a page that stopped answering fails the
  // call instead of holding the test until its own time-out, without a word.
  send(method, params = {}, timeoutMs = Page.callTimeoutMs) {
    const id = this.nextId++;
    const message = JSON.stringify({ id, method, params });
    const answer = new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method: 'Target.sendMessageToTarget', params: { targetId: this.targetId, message } }));
    });
    return within(timeoutMs, `the inspector call ${method}`, answer).finally(() => this.pending.delete(id));
  }
  // The value of an expression; a promise is awaited. Throws on an exception.
  async eval(expression, timeoutMs = Page.callTimeoutMs) {
    const win = await this.send('Runtime.evaluate', { expression: 'window' });
    const r = await this.send('Runtime.callFunctionOn', {
      objectId: win.result.objectId,
      functionDeclaration: `async function() { return await (${expression}); }`,
      returnByValue: true,
      awaitPromise: true,
    }, timeoutMs);
    if (r.wasThrown) throw new Error('page threw: ' + JSON.stringify(r.result));
    return r.result.value;
  }
  // The value of an expression in one execution context (a frame's), from
  // the events after send('Runtime.enable'). Throws on an exception.
  async evalIn(contextId, expression) {
    const r = await this.send('Runtime.evaluate', { expression, contextId, returnByValue: true });
    if (r.wasThrown) throw new Error('page threw: ' + JSON.stringify(r.result));
    return r.result.value;
  }
  // A bridge call made from the page as its bridge module makes it:
  // {ok: value} or {err: text}.
  call(cmd, args = {}) {
    const msg = JSON.stringify(JSON.stringify({ cmd, args }));
    return this.eval(`window.webkit.messageHandlers.kelvo.postMessage(${msg}).then(JSON.parse)`);
  }
  close() {
    this.ws.close();
  }
}
Page.callTimeoutMs = 60000;

// A private session bus for one desktop; later processes of the desktop
// that are given bus.env use it.
// Both pages of a started program, once each has loaded.
export async function openPages(proc) {
  try {
    const main = await Page.open(proc.inspectorPort, '/index.html');
    const overlay = await Page.open(proc.inspectorPort, '/overlay.html');
    await waitFor('both pages loaded', async () =>
      (await main.eval('document.readyState')) === 'complete' &&
      (await overlay.eval('document.readyState')) === 'complete', 60000);
    return { main, overlay };
  } catch (err) {
    // What the program said and where its threads are help more than the time-out alone.
    if (!err.reported) err.message += `; ${startReport(proc)}`;
    err.reported = true;
    throw err;
  }
}

// A session bus configuration on which nothing is started by activation: a
// service (the secret service, say) runs only while a test runs it, and none
// is left behind when the test ends.
export function writeBusConfig(desktop) {
  const conf = path.join(desktop.home, 'bus.conf');
  fs.writeFileSync(conf, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=${desktop.runtime}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
  </policy>
</busconfig>
`);
  return conf;
}

// A private session bus with the StatusNotifier watcher stand-in on it;
// `bus.watcher.out` says "registered <sender> <path>" for every item.
export async function startWatcherBus(desktop) {
  const bus = await startSessionBus(desktop);
  bus.watcher = new Proc(process.env.KELVO_FAKE_WATCHER, [], { env: bus.env });
  desktop.procs.push(bus.watcher);
  await waitFor('the watcher', () => bus.watcher.out.includes('watching'));
  // The object path of an item's menu.
  bus.menuOf = (sender, item) => /objectpath '([^']+)'/.exec(
    bus.call(sender, item, 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu'))[1];
  return bus;
}

// A page expression that records what reaches the page's event receiver in
// window.__seen ([event, payload] pairs), keeping the page's own receiver.
export const recordEvents = `(() => {
  const own = window.__kelvo_bridge__;
  window.__seen = [];
  Object.defineProperty(window, '__kelvo_bridge__', { configurable: true, value: {
    dispatch(event, payload) { window.__seen.push([event, payload]); own?.dispatch(event, payload); } } });
  return true; })()`;

export async function startSessionBus(desktop) {
  const conf = writeBusConfig(desktop);
  const bus = new Proc('dbus-daemon', ['--config-file', conf, '--nofork', '--print-address=1'], { env: desktop.env });
  desktop.procs.push(bus);
  const address = await waitFor('the session bus', () => bus.out.trim().split('\n')[0]);
  const env = { ...desktop.env, DBUS_SESSION_BUS_ADDRESS: address };
  return {
    env,
    // gdbus call; the arguments after the method go after "--" (they may be negative numbers).
    call(dest, objectPath, method, ...args) {
      return execFileSync('gdbus', ['call', '--session', '--dest', dest, '--object-path', objectPath,
        '--method', method, '--', ...args], { env, encoding: 'utf8' });
    },
  };
}
