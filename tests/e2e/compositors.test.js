// The overlay under compositing managers: its margin shows what lies behind
// and its card keeps its rounded corners; with none, the card fills the window.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Proc, waitFor } from './harness.js';
import { SourceApp } from './overlay_kit.js';
import { LONG, kelvoOn } from './desktop_kit.js';
import { colourDistance, readPng } from './png.js';

// Where the card's rounded corners leave the window's margin, a compositing
// manager shows what lies behind; without one the card fills the window.
async function lookAtCorners(s, name) {
  const g = await s.open();
  const card = (await s.overlay.eval('getComputedStyle(document.querySelector(".overlay-content")).backgroundColor'))
    .match(/\d+/g).slice(0, 3).map(Number);
  // Each view flies in; the shot is taken once it is in place and on the
  // screen, which on a slow machine comes a while after the page has it.
  await waitFor('the view in place', () => s.overlay.eval(
    `document.getAnimations().every((a) => a.playState !== 'running' ||
      a.effect?.getComputedTiming().iterations === Infinity)`), LONG);
  let shot;
  await waitFor('the card on the screen', () => {
    shot = readPng(s.desktop.screenshot(`e2e-desktops-${name}`));
    return colourDistance(shot.at(g.x + 14, g.y + Math.round(g.height / 2)), card) <= 8;
  }, 15000, 300).catch(() => {}); // judged below, with the pixels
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
