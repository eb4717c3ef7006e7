// Menus and tray icons that a page builds, in the real program under a
// private X display with a tray: popped up, as a window's menu bar, in the
// tray; what the user picks reaches the pages.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Desktop, openPages, Proc, recordEvents, startKelvo, startWatcherBus, sleep, waitFor } from './harness.js';

describe('menus and tray icons built by a page', () => {
  let desktop, kelvo, main, overlay;
  const logFile = () => path.join(desktop.home, '.local/share/com.kelvo.app/logs/Kelvo.log');

  // Unwraps {ok} and fails on {err}.
  const ok = async (page, cmd, args) => {
    const r = await page.call(cmd, args);
    assert.ok('ok' in r, `${cmd}: ${JSON.stringify(r)}`);
    return r.ok;
  };
  const item = async (fields) => (await ok(main, 'menu:new', fields)).rid;
  const menuOf = async (...items) => (await ok(main, 'menu:new', { kind: 'Menu', items })).rid;
  const seen = (page, event) => page.eval(`window.__seen.filter(([e]) => e === ${JSON.stringify(event)}).map(([, p]) => p)`);
  const popups = () => desktop.popupMenusOf(kelvo.pid);
  // Keys go to a popup once it is shown and holds the keyboard.
  const pick = async (keys, screenshot) => {
    await waitFor('the popup menu', () => popups().length > 0, 10000);
    await sleep(200);
    if (screenshot) desktop.screenshot(screenshot);
    desktop.x('xdotool', ['key', ...keys]);
    await waitFor('the popup to close', () => popups().length === 0, 10000);
  };

  before(async () => {
    desktop = await Desktop.start({ tray: true });
    kelvo = await startKelvo(desktop);
    ({ main, overlay } = await openPages(kelvo));
    for (const page of [main, overlay]) {
      await page.eval(recordEvents);
      for (const event of ['menu-event', 'tray-icon-event']) await ok(page, 'event:listen', { event });
    }
    await ok(main, 'window:show');
    await waitFor('the main window shown', async () => (await main.eval('document.visibilityState')) === 'visible');
  });

  after(async () => {
    main?.close();
    overlay?.close();
    await desktop?.stop();
  });

  it('pops a menu up over the window; the picked item reaches every page, a Check item keeps its mark', async () => {
    const hello = await item({ kind: 'MenuItem', id: 'hello', text: 'Hello' });
    const mark = await item({ kind: 'Check', id: 'mark', text: 'Mark' });
    const off = await item({ kind: 'MenuItem', id: 'off', text: 'Off', enabled: false });
    const menu = await menuOf(hello, off, mark);
    assert.equal(await ok(main, 'menu:popup', { rid: menu, at: { x: 40, y: 40 } }), null);
    await pick(['Down', 'Return'], 'e2e-page-menu-popup');
    await waitFor('the first item', async () => (await seen(main, 'menu-event')).length === 1);
    assert.deepEqual(await seen(main, 'menu-event'), ['hello']);
    assert.deepEqual(await seen(overlay, 'menu-event'), ['hello']);
    // The disabled item is passed over on the way down.
    await ok(main, 'menu:popup', { rid: menu });
    await pick(['Down', 'Down', 'Return']);
    await waitFor('the check item', async () => (await seen(main, 'menu-event')).length === 2);
    assert.deepEqual(await seen(main, 'menu-event'), ['hello', 'mark']);
    assert.equal(await ok(main, 'menu:is_checked', { rid: mark }), true);
    // Escape closes it with nothing picked.
    await ok(main, 'menu:popup', { rid: menu });
    await pick(['Escape']);
    await sleep(300);
    assert.equal((await seen(main, 'menu-event')).length, 2);
  });

  it('shows one popup at a time, and says so when another program holds the input', async () => {
    const one = await menuOf(await item({ kind: 'MenuItem', id: 'one', text: 'One' }));
    const two = await menuOf(await item({ kind: 'MenuItem', id: 'two', text: 'Two' }));
    await ok(main, 'menu:popup', { rid: one, at: { x: 20, y: 20 } });
    await waitFor('the first popup', () => popups().length === 1, 10000);
    await ok(main, 'menu:popup', { rid: two, at: { x: 200, y: 200 } });
    await sleep(500);
    assert.equal(popups().length, 1, 'the second took the place of the first');
    await pick(['Down', 'Return']);
    await waitFor('the second popup\'s item', async () => (await seen(main, 'menu-event')).includes('two'));
    assert.equal((await seen(main, 'menu-event')).includes('one'), false);

    const grab = new Proc(process.env.KELVO_GRAB_INPUT, [], { env: desktop.env });
    desktop.procs.push(grab);
    await waitFor('the other program\'s grab', () => grab.out.includes('grabbed'));
    const r = await main.call('menu:popup', { rid: one });
    await grab.stop();
    assert.match(r.err ?? '', /the menu cannot be shown: another program holds the pointer or the keyboard/, JSON.stringify(r));
    await sleep(300);
    assert.equal(popups().length, 0);
  });

  it('carries out a predefined editing item on the page it pops up over', async () => {
    await main.eval(`(() => { const i = document.createElement('input'); i.id = 'e2e-edit'; i.value = 'abcdef';
      document.body.prepend(i); i.focus(); i.setSelectionRange(2, 2); return true; })()`);
    const events = (await seen(main, 'menu-event')).length;
    const all = await item({ kind: 'Predefined', item: 'SelectAll' });
    assert.equal(await ok(main, 'menu:text', { rid: all }), 'Select All');
    await ok(main, 'menu:popup', { rid: await menuOf(all), at: { x: 10, y: 10 } });
    await pick(['Down', 'Return']);
    await waitFor('the text selected', async () =>
      (await main.eval(`(() => { const i = document.getElementById('e2e-edit'); return i.selectionStart + '-' + i.selectionEnd; })()`)) === '0-6');
    assert.equal((await seen(main, 'menu-event')).length, events, 'a predefined item sends no event');
    await main.eval(`(document.getElementById('e2e-edit').remove(), true)`);
  });

  it('shows a menu bar above the page; its accelerator works while the window has the focus', async () => {
    const position = async () => (await ok(main, 'webview:webview_position')).y;
    assert.equal(await position(), 0);
    const go = await item({ kind: 'MenuItem', id: 'go', text: 'Go', accelerator: 'Ctrl+Shift+M' });
    const file = (await ok(main, 'menu:new', { kind: 'Submenu', text: 'File', items: [go] })).rid;
    const bar = await menuOf(file);
    assert.equal(await ok(main, 'menu:set_as_window_menu', { rid: bar }), null);
    await waitFor('the bar above the page', async () => (await position()) > 0);
    await sleep(300);
    desktop.screenshot('e2e-page-menu-bar');
    const [frame] = desktop.framesOf(kelvo.pid).filter((id) => desktop.mapState(id) === 'IsViewable');
    await ok(main, 'window:set_focus');
    desktop.x('xdotool', ['windowactivate', '--sync', frame]);
    desktop.x('xdotool', ['key', 'ctrl+shift+m']);
    await waitFor('the accelerator', async () => (await seen(main, 'menu-event')).includes('go'));
    // A change of the item shows in the bar: disabled, the accelerator does nothing.
    await ok(main, 'menu:set_enabled', { rid: go, enabled: false });
    await sleep(300);
    desktop.x('xdotool', ['key', 'ctrl+shift+m']);
    await sleep(700);
    assert.equal((await seen(main, 'menu-event')).filter((id) => id === 'go').length, 1);
    // Taken away again, the page has the whole window.
    assert.equal((await ok(main, 'menu:set_as_window_menu', {})).rid, bar);
    await waitFor('the bar gone', async () => (await position()) === 0);
    // The app's menu shows in a window without a menu of its own; "none"
    // set for a window is its own.
    const overlayAt = async () => (await ok(overlay, 'webview:webview_position')).y;
    await ok(overlay, 'window:show');
    await ok(main, 'menu:set_as_app_menu', { rid: bar });
    await waitFor('the app menu in the overlay', async () => (await overlayAt()) > 0);
    assert.equal(await position(), 0, 'main has none set');
    await ok(overlay, 'menu:set_as_window_menu', {});
    await waitFor('none in the overlay', async () => (await overlayAt()) === 0);
    assert.equal((await ok(main, 'menu:set_as_app_menu', {})).rid, bar);
    await ok(overlay, 'window:hide');
  });

  it('puts a page\'s icon in the tray: a click reports the button, its menu reaches the pages, removal takes it away', async () => {
    const icons = () => desktop.windowsNamed('Page tray', kelvo.pid).filter((id) => desktop.mapState(id) === 'IsViewable');
    const ping = await item({ kind: 'MenuItem', id: 'ping', text: 'Ping' });
    const menu = await menuOf(ping);
    const made = await ok(main, 'tray:new', { id: 'page', menu, title: 'Page tray', tooltip: 'A tray icon of the page' });
    assert.equal(made.id, 'page');
    assert.match((await main.call('tray:new', { id: 'page' })).err, /a tray icon with id page exists/);
    const [icon] = await waitFor('the page\'s icon in the tray', () => (icons().length ? icons() : null));
    // The program's own icon is still there beside it.
    assert.ok(desktop.trayIconOf(kelvo.pid));
    desktop.x('xdotool', ['mousemove', '--window', icon, '8', '8', 'click', '1']);
    await pick(['Down', 'Return'], 'e2e-page-tray-menu');
    await waitFor('the tray item', async () => (await seen(main, 'menu-event')).includes('ping'));
    assert.deepEqual(await seen(overlay, 'tray-icon-event'), [{ id: 'page', type: 'Click', button: 'Left' }]);
    // Without the menu on a left click, the click is only reported.
    await ok(main, 'tray:set_show_menu_on_left_click', { rid: made.rid, onLeftClick: false });
    desktop.x('xdotool', ['mousemove', '--window', icon, '8', '8', 'click', '1']);
    await waitFor('the second click', async () => (await seen(main, 'tray-icon-event')).length === 2);
    await sleep(500);
    assert.equal(popups().length, 0);
    await ok(main, 'tray:set_visible', { rid: made.rid, visible: false });
    await waitFor('the icon hidden', () => icons().length === 0);
    await ok(main, 'tray:set_visible', { rid: made.rid, visible: true });
    await waitFor('the icon back', () => icons().length === 1);
    assert.equal(await ok(main, 'tray:remove_by_id', { id: 'page' }), null);
    await waitFor('the icon gone', () => icons().length === 0);
    assert.ok(desktop.trayIconOf(kelvo.pid), 'the program\'s own icon stays');
    assert.match((await main.call('tray:remove_by_id', { id: 'page' })).err, /no tray icon with id page/);
  });

  it('takes away what a page made once the page is loaded anew', async () => {
    const icons = () => desktop.windowsNamed('Left behind', kelvo.pid).filter((id) => desktop.mapState(id) === 'IsViewable');
    // A made-up id never takes one a page gave: the next rid is known.
    const next = (await ok(main, 'image:new', { rgba: [1, 2, 3, 4], width: 1, height: 1 })) + 2;
    const named = await ok(main, 'tray:new', { id: `tray-${next}`, title: 'Left behind' });
    const unnamed = await ok(main, 'tray:new', { title: 'Left behind' });
    assert.equal(unnamed.rid, next);
    assert.notEqual(unnamed.id, named.id);
    await waitFor('both icons', () => icons().length === 2);
    const kept = await ok(overlay, 'tray:new', { id: 'overlay-own', title: 'Kept' });
    const menu = await menuOf(await item({ kind: 'MenuItem', text: 'x' }));
    await ok(main, 'menu:set_as_window_menu', { rid: menu });
    await waitFor('the bar', async () => (await ok(main, 'webview:webview_position')).y > 0);

    await main.eval('(window.__kelvoBeforeReload = true, location.reload(), true)');
    await waitFor('main loaded again', async () =>
      (await main.eval('window.__kelvoBeforeReload === undefined && document.readyState === "complete"')), 60000);
    await waitFor('its icons gone', () => icons().length === 0);
    assert.equal((await ok(main, 'webview:webview_position')).y, 0, 'its bar gone');
    assert.match((await main.call('menu:items', { rid: menu })).err, /no menu or menu item/);
    assert.equal(await ok(main, 'tray:get_by_id', { id: 'overlay-own' }), kept.rid, 'the other page\'s icon stays');
    await ok(overlay, 'tray:remove_by_id', { id: 'overlay-own' });
    await main.eval(recordEvents);
    for (const event of ['menu-event', 'tray-icon-event']) await ok(main, 'event:listen', { event });
  });

  it('answers a malformed menu with a clear error and changes nothing', async () => {
    const a = await item({ kind: 'MenuItem', text: 'A' });
    const sub = (await ok(main, 'menu:new', { kind: 'Submenu', text: 'S', items: [a] })).rid;
    const inner = (await ok(main, 'menu:new', { kind: 'Submenu', text: 'I' })).rid;
    await ok(main, 'menu:append', { rid: sub, items: [inner] });
    const menu = await menuOf(sub);
    const sep = await item({ kind: 'Predefined', item: 'Separator' });
    const cases = [
      ['menu:new', { kind: 'Window' }, /invalid args `kind` for command menu:new: expected Menu, Submenu/],
      ['menu:new', { kind: 'MenuItem' }, /command menu:new missing required key text/],
      ['menu:new', { kind: 'Predefined', item: 'Quit' }, /invalid args `item`/],
      ['menu:new', { kind: 'MenuItem', text: 'x', accelerator: 'Ctrl+Nope' }, /invalid accelerator 'Ctrl\+Nope': unknown key/],
      ['menu:new', { kind: 'Icon', text: 'x', icon: 999999 }, /no image with resource id 999999/],
      ['menu:append', { rid: sub, items: [sub] }, /holds the menu it would go into/],
      ['menu:append', { rid: inner, items: [sub] }, /holds the menu it would go into/],
      ['menu:append', { rid: sub, items: [menu] }, /a Menu cannot be an item/],
      ['menu:append', { rid: a, items: [] }, /the MenuItem \d+ holds no items/],
      ['menu:append', { rid: sub, items: ['x'] }, /expected a list of menu item resource ids/],
      ['menu:insert', { rid: sub, items: [sep], position: 3 }, /position 3 is past the end of the menu \(2 items\)/],
      ['menu:remove', { rid: sub, item: sep }, /is not in the menu/],
      ['menu:set_text', { rid: sep, text: 'x' }, /a separator has no text/],
      ['menu:set_checked', { rid: a, checked: true }, /a MenuItem has no check mark/],
      ['menu:text', { rid: menu }, /a Menu has no text/],
      ['menu:set_as_window_menu', { rid: sub }, /only a Menu can be a menu bar/],
      ['menu:popup', { rid: 424242 }, /no menu or menu item with resource id 424242/],
      ['menu:popup', { rid: menu, at: { x: 1e300, y: 0 } }, /invalid args `at` for command menu:popup: expected a point/],
      ['tray:new', { icon: a }, /no image with resource id/],
      ['tray:set_title', { rid: menu, title: 'x' }, /no tray icon with resource id/],
    ];
    for (const [cmd, args, wanted] of cases) {
      const r = await main.call(cmd, args);
      assert.match(r.err ?? '', wanted, `${cmd} ${JSON.stringify(args)}: ${JSON.stringify(r)}`);
    }
    assert.deepEqual((await ok(main, 'menu:items', { rid: sub })).map((i) => i.rid), [a, inner]);
    assert.deepEqual(await ok(main, 'menu:items', { rid: inner }), []);
    // Closed, its id is gone; a menu that holds it keeps it.
    await ok(main, 'resources:close', { rid: a });
    assert.match((await main.call('menu:text', { rid: a })).err, /no menu or menu item/);
    assert.equal((await ok(main, 'menu:items', { rid: sub })).length, 2);
  });

  it('lets go of a menu nested far deeper than it shows', async () => {
    // Built with the calls in flight together, as fast as the page can send them.
    const depth = await main.eval(`(async () => {
      const call = (cmd, args) => window.webkit.messageHandlers.kelvo.postMessage(JSON.stringify({ cmd, args })).then(JSON.parse);
      const n = 200000;
      const made = await Promise.all(Array.from({ length: n }, (_, i) => call('menu:new', { kind: 'Submenu', text: 's' + i })));
      const rids = made.map((r) => r.ok.rid);
      await Promise.all(rids.slice(1).map((rid, i) => call('menu:append', { rid: rids[i], items: [rid] })));
      await Promise.all(rids.slice(1).map((rid) => call('resources:close', { rid })));
      await call('resources:close', { rid: rids[0] });
      return n; })()`, 300000);  // 800,000 calls: minutes in a sanitizer build
    assert.equal(depth, 200000);
    assert.deepEqual(await main.call('app:name'), { ok: 'Kelvo' });
    assert.equal(kelvo.exitInfo, null);
  });

  it('shows a menu that lists one submenu many times only up to a bound', async () => {
    // Three times the one below, sixteen levels down: 43 million items if built whole.
    let below = await item({ kind: 'MenuItem', text: 'leaf' });
    for (let level = 0; level < 16; level++)
      below = (await ok(main, 'menu:new', { kind: 'Submenu', text: `level ${level}`, items: [below, below, below] })).rid;
    await ok(main, 'menu:set_as_window_menu', { rid: await menuOf(below) });
    await waitFor('the bar', async () => (await ok(main, 'webview:webview_position')).y > 0);
    await ok(main, 'menu:set_as_window_menu', {});
    assert.match(fs.readFileSync(logFile(), 'utf8'), /\[shell\]\[WARN\] A menu of a page is too large to be shown whole\n/);
  });

  it('left nothing else in the log but its start', () => {
    const log = fs.readFileSync(logFile(), 'utf8').replace(/.*\[shell\]\[WARN\] A menu of a page is too large to be shown whole\n/g, '');
    assert.doesNotMatch(log, /\[(WARN|ERROR)\]/, log);
  });
});

describe('a page\'s tray icon under a StatusNotifier host', { skip: !process.env.KELVO_FAKE_WATCHER && 'KELVO_FAKE_WATCHER not set' }, () => {
  it('is an item of its own on the bus, with its menu, its icon file in the folder asked for, and gone once removed', async () => {
    const desktop = await Desktop.start();
    try {
      const bus = await startWatcherBus(desktop);
      const kelvo = await startKelvo(desktop, { env: { DBUS_SESSION_BUS_ADDRESS: bus.env.DBUS_SESSION_BUS_ADDRESS } });
      const { main } = await openPages(kelvo);
      const registered = () => [...bus.watcher.out.matchAll(/registered (\S+) (\S+)/g)].map(([, sender, item]) => ({ sender, item }));
      await waitFor('the program\'s own item', () => registered().length === 1, 60000);
      await main.eval(recordEvents);
      assert.ok('ok' in await main.call('event:listen', { event: 'menu-event' }));

      const icons = path.join(desktop.home, 'icons');
      fs.mkdirSync(icons);
      const files = () => fs.readdirSync(icons).flatMap((dir) => fs.readdirSync(path.join(icons, dir)).map((f) => `${dir}/${f}`));
      const ping = (await main.call('menu:new', { kind: 'MenuItem', id: 'ping', text: 'Ping' })).ok.rid;
      const menu = (await main.call('menu:new', { kind: 'Menu', items: [ping] })).ok.rid;
      const made = await main.call('tray:new', { id: 'page', menu, title: 'Page tray', tempDirPath: icons });
      assert.equal(made.ok?.id, 'page', JSON.stringify(made));
      const [, { sender, item }] = await waitFor('the page\'s item', () => (registered().length === 2 ? registered() : null));
      const [first] = files();
      assert.match(first, /^kelvo-tray-\w+\/kelvo-tray-1\.png$/);

      const menuPath = bus.menuOf(sender, item);
      const layout = await waitFor('the menu on the bus', () => {
        const text = bus.call(sender, menuPath, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]');
        return /'label': <'Ping'>/.test(text) ? text : null;
      });
      const id = /<\((\d+), \{[^}]*'label': <'Ping'>/.exec(layout)[1];
      bus.call(sender, menuPath, 'com.canonical.dbusmenu.Event', id, 'clicked', '<0>', '0');
      await waitFor('the item reaching the page', async () => (await main.eval('window.__seen.map(([e, p]) => e + ":" + p).join()')) === 'menu-event:ping');

      // What an indicator cannot do is said so; what it does anyway is fine.
      const rid = made.ok.rid;
      assert.match((await main.call('tray:set_tooltip', { rid, tooltip: 'x' })).err, /is not available on Linux: an indicator/);
      assert.match((await main.call('tray:set_show_menu_on_left_click', { rid, onLeftClick: false })).err, /is not available on Linux: .*every click/);
      assert.deepEqual(await main.call('tray:set_show_menu_on_left_click', { rid, onLeftClick: true }), { ok: null });
      // A new icon is a new file name (hosts keep what they loaded by name); the old file goes.
      const red = (await main.call('image:new', { rgba: Array(4 * 4 * 4).fill(200), width: 4, height: 4 })).ok;
      assert.deepEqual(await main.call('tray:set_icon', { rid, icon: red }), { ok: null });
      assert.deepEqual(files(), [first.replace(/tray-1\.png$/, 'tray-2.png')]);  // the folder's random name may hold "tray-1" too
      // Another folder: the icon moves there.
      const elsewhere = path.join(desktop.home, 'elsewhere');
      fs.mkdirSync(elsewhere);
      assert.deepEqual(await main.call('tray:set_temp_dir_path', { rid, path: elsewhere }), { ok: null });
      assert.deepEqual(fs.readdirSync(icons), []);
      assert.equal(fs.readdirSync(elsewhere).length, 1);
      assert.deepEqual(await main.call('tray:remove_by_id', { id: 'page' }), { ok: null });
      assert.deepEqual(fs.readdirSync(elsewhere), [], 'its folder is removed with it');
      main.close();
    } finally {
      await desktop.stop();
    }
  });
});
