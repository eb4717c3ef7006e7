// The overlay on the desktops users have: a screen split into two monitors
// (changed while Kelvo runs), a tiling window manager.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './harness.js';
import { SourceApp, overlayShown, press, shownText } from './overlay_kit.js';
import { LONG, kelvoOn } from './desktop_kit.js';

const inside = (g, m) => g.x >= m.x && g.y >= m.y && g.x + g.width <= m.x + m.width && g.y + g.height <= m.y + m.height;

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
