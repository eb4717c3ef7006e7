// The overlay on the desktops users have: a screen split into two monitors
// (changed while Kelvo runs), a tiling window manager, compositing managers.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Proc, waitFor } from './harness.js';
import {
  SourceApp, callsSettled, kelvoWithPages, overlayGeometry, overlayShown, press, shownText,
} from './overlay_kit.js';
import { colourDistance, readPng } from './png.js';
import { promptsVersion } from '../../web/src/lib/defaultPrompts.js';

const LONG = 60000;
const PROMPTS = [{ id: 'p-formal', title: 'Make it formal', prompt: 'Rewrite the text formally.' }];
const inside = (g, m) => g.x >= m.x && g.y >= m.y && g.x + g.width <= m.x + m.width && g.y + g.height <= m.y + m.height;

// A desktop with Kelvo on it, its pages set up for a provider on loopback.
async function kelvoOn(desktop, storage = {}) {
  const s = await kelvoWithPages({
    answerFor: (body) => `Formal: ${body?.messages?.[1]?.content}`, prompts: PROMPTS, promptsVersion, desktop, storage,
  });
  const text = () => shownText(s.overlay);
  // Fires the hotkey; resolves with the overlay's geometry once the menu is
  // drawn, every call of the page answered and the window has stopped moving.
  s.open = async () => {
    press(s.desktop, 'ctrl+shift+alt+k');
    await waitFor('the menu', async () => overlayShown(s.desktop, s.kelvo.pid) && (await text()).includes('CHOOSE AN ACTION'), LONG);
    let last = null;
    return waitFor('the overlay settled', async () => {
      if (!(await callsSettled(s.overlay))) return null;
      const g = overlayGeometry(s.desktop, s.kelvo.pid);
      const still = last && JSON.stringify(g) === JSON.stringify(last);
      last = g;
      return still ? g : null;
    }, LONG, 300);
  };
  s.close = async () => {
    press(s.desktop, 'Escape');
    await waitFor('the overlay hidden', async () => !overlayShown(s.desktop, s.kelvo.pid) && (await text()).trim() === '', LONG);
  };
  return s;
}

describe('the overlay on a screen of two monitors', () => {
  let s, source;
  const left = { x: 0, y: 0, width: 1280, height: 800 };
  const right = { x: 1280, y: 0, width: 1280, height: 800 };

  before(async () => {
    s = await kelvoOn({ screen: '2560x800x24' });
  });
  after(async () => s?.stop());

  it('opens wholly inside the monitor of the source window, or of the pointer when there is none', async () => {
    // One monitor first: the overlay opens in the middle of the screen, over what becomes the seam.
    s.desktop.x('xdotool', ['mousemove', '1800', '400']);
    const first = await s.open();
    assert.ok(first.x < 1280 && first.x + first.width > 1280, `centred on the whole screen: ${JSON.stringify(first)}`);
    await s.close();

    // The layout changes while Kelvo runs.
    s.desktop.x('xrandr', ['--setmonitor', 'left', '1280/338x800/211+0+0', 'screen']);
    s.desktop.x('xrandr', ['--setmonitor', 'right', '1280/338x800/211+1280+0', 'none']);
    assert.match(s.desktop.x('xrandr', ['--listmonitors']), /Monitors: 2/);

    const opensIn = async (what, monitor) => {
      const g = await s.open();
      assert.ok(inside(g, monitor), `${what}: the overlay at ${JSON.stringify(g)}, the monitor ${JSON.stringify(monitor)}`);
      const middle = g.x + g.width / 2;
      assert.ok(Math.abs(middle - (monitor.x + monitor.width / 2)) <= 2, `${what}: centred, at ${JSON.stringify(g)}`);
      await s.close();
    };
    // No window has had the focus yet.
    await opensIn('no source window, the pointer on the right', right);

    source = await SourceApp.start(s.desktop, 'Hello monitors');
    for (const c of [
      { what: 'the source on the right, the pointer on the left', pointer: [200, 400], source: [1400, 100], monitor: right },
      { what: 'the source on the left, the pointer on the right', pointer: [1800, 400], source: [100, 100], monitor: left },
    ]) {
      s.desktop.x('xdotool', ['windowmove', '--sync', source.xid, ...c.source.map(String)]);
      await source.selectAll();
      s.desktop.x('xdotool', ['mousemove', ...c.pointer.map(String)]);
      await opensIn(c.what, c.monitor);
    }
    s.desktop.screenshot('e2e-desktops-two-monitors');
  });
});

// i3 tiles every window it is not told to float; fluxbox stacks them as
// openbox does.
for (const wm of ['i3', 'fluxbox']) {
  describe(`the overlay under ${wm}`, () => {
    let s, source;
    before(async () => {
      s = await kelvoOn({ wm });
      source = await SourceApp.start(s.desktop, 'Hello tiles');
    });
    after(async () => s?.stop());

    it('opens at its own size in the middle of the screen, and the window beneath keeps its size', async () => {
      await source.selectAll();
      const beneath = s.desktop.size(source.xid);
      const g = await s.open();
      const card = await s.overlay.eval('Math.round(document.querySelector(".window-wrapper").getBoundingClientRect().height)');
      assert.equal(g.width, 420, JSON.stringify(g));
      assert.ok(Math.abs(g.height - card) <= 1, `as high as its card (${card}): ${JSON.stringify(g)}`);
      // In the middle of the work area (fluxbox keeps a toolbar out of it).
      const [ax, ay, aw, ah] = (/= (\d+), (\d+), (\d+), (\d+)/.exec(s.desktop.x('xprop', ['-root', '_NET_WORKAREA'])) ?? [0, 0, 0, 1280, 800])
        .slice(1).map(Number);
      assert.ok(Math.abs(g.x + g.width / 2 - (ax + aw / 2)) <= 2 && Math.abs(g.y + g.height / 2 - (ay + ah / 2)) <= 2,
        `centred in the work area ${[ax, ay, aw, ah]}: ${JSON.stringify(g)}`);
      assert.deepEqual(s.desktop.size(source.xid), beneath, 'the window beneath while the overlay is up');
      s.desktop.screenshot(`e2e-desktops-${wm}`);

      // The focus goes to the overlay and back to the application, as elsewhere.
      press(s.desktop, '1');
      await waitFor('the answer', async () => (await shownText(s.overlay)).includes('Formal: Hello tiles'), LONG);
      press(s.desktop, '2');
      await waitFor('the answer in the application', () => source.text() === 'Formal: Hello tiles', LONG);
      await waitFor('the overlay hidden', () => !overlayShown(s.desktop, s.kelvo.pid), LONG);
      assert.deepEqual(s.desktop.size(source.xid), beneath, 'the window beneath after the overlay');
    });
  });
}

// Where the card's rounded corners leave the window's margin, a compositing
// manager shows what lies behind; without one the card fills the window.
async function lookAtCorners(s, name) {
  const g = await s.open();
  // Each view flies in; the shot is taken once it is in place.
  await s.overlay.eval('new Promise((r) => setTimeout(() => r(true), 500))');
  const shot = readPng(s.desktop.screenshot(`e2e-desktops-${name}`));
  const card = (await s.overlay.eval('getComputedStyle(document.querySelector(".overlay-content")).backgroundColor'))
    .match(/\d+/g).slice(0, 3).map(Number);
  await s.close();
  // At each corner: the window's own corner, and a point just outside the
  // card's rounded corner, where its shadow may darken what lies behind.
  const seen = [];
  for (const [fx, fy] of [[0, 0], [1, 0], [0, 1], [1, 1]]) {
    const x = (d) => (fx ? g.x + g.width - 1 - d : g.x + d);
    const y = (d) => (fy ? g.y + g.height - 1 - d : g.y + d);
    // What lies behind: just beside the window, in the same shot (a
    // compositing manager may dim the windows that do not have the focus).
    for (const [d, shaded] of [[1, false], [11, true]]) {
      seen.push({ at: [x(d), y(d)], shaded, shown: shot.at(x(d), y(d)), behind: shot.at(x(-4), y(d)) });
    }
  }
  return { card, seen, inCard: shot.at(g.x + 14, g.y + Math.round(g.height / 2)) };
}

function assertCorners({ card, seen, inCard }, transparent, what) {
  assert.ok(colourDistance(inCard, card) <= 8, `${what}: the card drawn in the screenshot (${inCard} for ${card})`);
  for (const p of seen) {
    const detail = `${what}: at ${p.at}, shown ${p.shown}, behind ${p.behind}, the card ${card}`;
    if (!transparent) {
      assert.ok(colourDistance(p.shown, card) <= 8, `the card to the window's edges: ${detail}`);
    } else if (p.shaded) {
      assert.ok(colourDistance(p.shown, card) > 100, `not the card's colour: ${detail}`);
    } else {
      assert.ok(colourDistance(p.shown, p.behind) <= 24, `what lies behind: ${detail}`);
    }
  }
}

// An opaque window of the tests' application behind the place of the overlay.
async function coverScreen(s) {
  const source = await SourceApp.start(s.desktop, 'Behind the overlay');
  s.desktop.x('xdotool', ['windowsize', '--sync', source.xid, '1000', '700']);
  s.desktop.x('xdotool', ['windowmove', '--sync', source.xid, '140', '50']);
  await source.selectAll();
  return source;
}

describe('the overlay under picom', () => {
  let s;
  before(async () => {
    s = await kelvoOn({});
    await coverScreen(s);
  });
  after(async () => s?.stop());

  it('shows what lies behind its margin with either backend, at every opening, and fills its window with none', async () => {
    const compositing = () => s.overlay.eval('document.documentElement.dataset.compositing');
    // Its defaults, as Debian ships it without a configuration file, and
    // the sample configuration Debian ships beside it (shadows under windows).
    const sample = '/usr/share/doc/picom/examples/picom.sample.conf';
    for (const [name, args] of [
      ['no-compositor', null],
      ['picom-xrender', ['--backend', 'xrender']],
      // (No vsync: Xvfb has none to offer, and picom would end.)
      ['picom-xrender-sample', ['--backend', 'xrender', '--config', sample, '--no-vsync']],
      ['picom-glx', ['--backend', 'glx']],
      ['no-compositor-again', null],
    ]) {
      let picom = null;
      if (args) {
        picom = new Proc('picom', args, { env: s.desktop.env });
        s.desktop.procs.push(picom);
      }
      await waitFor(`${name} in force`, async () => !picom?.exitInfo && (await compositing()) === (args ? 'on' : 'off'), LONG)
        .catch((err) => { throw new Error(`${err.message}; picom said: ${picom?.err}`); });
      // Opened a few times one after another, as a user does: the margin is
      // drawn afresh at each opening, not over what the last one left.
      let first = null;
      for (let opening = 1; opening <= (picom ? 3 : 1); opening++) {
        const what = `${name}, opening ${opening}`;
        const seen = await lookAtCorners(s, name);
        assert.equal(picom?.exitInfo ?? null, null, `${name} still running: ${picom?.err}`);
        assertCorners(seen, !!args, what);
        first ??= seen;
        seen.seen.forEach((p, i) => assert.ok(colourDistance(p.shown, first.seen[i].shown) <= 16,
          `${what}: at ${p.at}, shown ${p.shown}, at the first opening ${first.seen[i].shown}`));
      }
      await picom?.stop();
    }
  });
});

describe("the overlay under xfwm4's compositor", () => {
  let s;
  before(async () => {
    s = await kelvoOn({ wm: 'xfwm4' });
    await coverScreen(s);
  });
  after(async () => s?.stop());

  it('shows what lies behind its margin', async () => {
    await waitFor('compositing in force', async () => (await s.overlay.eval('document.documentElement.dataset.compositing')) === 'on', LONG);
    assertCorners(await lookAtCorners(s, 'xfwm4'), true, "xfwm4's compositor");
  });
});
