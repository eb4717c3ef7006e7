// The whole program on the desktops users run: a Wayland session beside X
// (weston's headless compositor next to Xvfb), a Wayland session with no X
// display, a desktop with no tray, and the privacy of Kelvo's own folders.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Desktop, openPages, Proc, startKelvo, waitFor } from './harness.js';
import { overlayShown, press } from './overlay_kit.js';

const logOf = (d) => {
  const file = path.join(d.home, '.local/share/com.kelvo.app/logs/Kelvo.log');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
};

// A Wayland compositor with no screen, its socket in the desktop's runtime folder.
async function startWeston(desktop) {
  const socket = 'wayland-kelvo';
  const weston = new Proc('weston', ['--backend=headless-backend.so', `--socket=${socket}`, '--idle-time=0'], {
    env: { ...desktop.env, DISPLAY: undefined },
  });
  desktop.procs.push(weston);
  await waitFor('the Wayland compositor', () => {
    if (weston.exitInfo) throw new Error(`weston ended: ${weston.err.slice(-1000)}`);
    return fs.existsSync(path.join(desktop.runtime, socket));
  }, 30000);
  return socket;
}

// What a GNOME or KDE session tells the programs it starts.
const waylandSession = (socket) => ({ WAYLAND_DISPLAY: socket, XDG_SESSION_TYPE: 'wayland', GDK_BACKEND: undefined });

describe('Kelvo in a Wayland session', () => {
  const asked = [
    ['as GNOME or KDE start it', {}],
    ['when the session asks GTK for Wayland', { GDK_BACKEND: 'wayland' }],
  ];
  for (const [what, env] of asked) {
    it(`runs on the session's X server beside Wayland ${what}: its hotkey opens the overlay there`, async () => {
      const desktop = await Desktop.start();
      try {
        const socket = await startWeston(desktop);
        const kelvo = await startKelvo(desktop, { env: { ...waylandSession(socket), ...env } });
        await openPages(kelvo);
        await waitFor('the setup lines', () => logOf(desktop).includes('Main window found at startup'), 60000);
        assert.match(logOf(desktop), /\[app_lib\]\[INFO\] Shortcut Ctrl\+Shift\+Alt\+K registered successfully\n/);
        assert.doesNotMatch(logOf(desktop), /\]\[ERROR\]/);
        assert.equal(desktop.framesOf(kelvo.pid).length, 1, 'the main window is an X window');
        press(desktop, 'ctrl+shift+alt+k');
        await waitFor('the overlay on the X display', () => overlayShown(desktop, kelvo.pid), 30000);
      } finally {
        await desktop.stop();
      }
    });
  }

  it('ends at start and says why when no X display can be opened', async () => {
    const desktop = await Desktop.start();
    try {
      const socket = await startWeston(desktop);
      const kelvo = await startKelvo(desktop, { env: { ...waylandSession(socket), DISPLAY: undefined } });
      const end = await kelvo.waitExit(60000);
      assert.deepEqual(end, { code: 101, signal: null }, `still running; said: ${kelvo.err.slice(-1000)}`);
      assert.match(kelvo.err, /no X display \(DISPLAY is not set\); Kelvo needs X11, which a Wayland session offers through XWayland\n/);
    } finally {
      await desktop.stop();
    }
  });
});

describe('Kelvo on a desktop with no tray', () => {
  it('says so in its log and shows its window', async () => {
    // No XEmbed tray, and no session bus for a StatusNotifier host.
    const desktop = await Desktop.start({ tray: false });
    try {
      const kelvo = await startKelvo(desktop);
      const { main } = await openPages(kelvo);
      const line = await waitFor('the warning', () => /\]\[app_lib\]\[WARN\] No tray to show.*\n/.exec(logOf(desktop))?.[0], 60000);
      assert.match(line, /\(no StatusNotifier host, no XEmbed tray\): its window is shown now; start Kelvo again to open it later/);
      const [frame] = desktop.framesOf(kelvo.pid);
      await waitFor('the main window shown', () => desktop.mapState(frame) === 'IsViewable', 30000);
      await waitFor('the page visible', async () => (await main.eval('document.visibilityState')) === 'visible');
      desktop.screenshot('no-tray-start');
      main.close();
    } finally {
      await desktop.stop();
    }
  });
});

describe("Kelvo's own folders", () => {
  const mode = (p) => (fs.statSync(p).mode & 0o777).toString(8);
  const cases = [
    ['a first start', () => {}],
    ['folders an earlier version left open to others', (d) => {
      for (const base of ['.local/share', '.cache']) fs.mkdirSync(path.join(d.home, base, 'com.kelvo.app'), { recursive: true, mode: 0o755 });
      for (const p of ['.local', '.local/share', '.cache', '.local/share/com.kelvo.app', '.cache/com.kelvo.app']) fs.chmodSync(path.join(d.home, p), 0o755);
    }],
  ];
  for (const [what, arrange] of cases) {
    it(`are closed to other users after ${what}`, async () => {
      const desktop = await Desktop.start();
      try {
        arrange(desktop);
        const kelvo = await startKelvo(desktop);
        const { main, overlay } = await openPages(kelvo);
        // Something stored, as the pages store every text and answer.
        await main.eval("(localStorage.setItem('mp_prompt_history', '[\"a captured text\"]'), true)");
        const data = path.join(desktop.home, '.local/share/com.kelvo.app');
        const cache = path.join(desktop.home, '.cache/com.kelvo.app');
        assert.deepEqual({ data: mode(data), cache: mode(cache) }, { data: '700', cache: '700' });
        if (what !== 'a first start') assert.equal(mode(path.join(desktop.home, '.local/share')), '755', 'a shared parent is left as it was');
        main.close();
        overlay.close();
      } finally {
        await desktop.stop();
      }
    });
  }
});
