// The main window in the real program: the tray's items open the right view,
// a hotkey recorded on the settings page is the one the X server delivers,
// and Save switches the launch-at-login entry.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Desktop, openPages, recordEvents, startKelvo, startWatcherBus, sleep, waitFor } from './harness.js';

describe('the main window of a running Kelvo', { skip: !process.env.KELVO_FAKE_WATCHER && 'KELVO_FAKE_WATCHER not set' }, () => {
  let desktop, bus, kelvo, main, overlay, sender, menu, items;

  // A tray item clicked the way an indicator host clicks it, over the bus.
  const choose = (label) => {
    const item = items.find((i) => i.label === label);
    bus.call(sender, menu, 'com.canonical.dbusmenu.Event', item.id, 'clicked', '<0>', '0');
  };
  const mainFrame = () => desktop.framesOf(kelvo.pid)[0];
  const shown = () => desktop.mapState(mainFrame()) === 'IsViewable';
  const view = () => main.eval(`document.querySelector('#edit-title') ? 'builder' : document.querySelector('.accent-bar') ? 'settings' : 'none'`);
  const clickButton = (text) =>
    main.eval(`(() => { const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === ${JSON.stringify(text)});
      if (!b) return false; b.click(); return true; })()`);
  const triggers = () => main.eval(`window.__seen.filter(([e]) => e === 'trigger-shortcut').length`);
  const key = (combo) => desktop.x('xdotool', ['key', '--delay', '40', combo]);

  before(async () => {
    desktop = await Desktop.start();
    bus = await startWatcherBus(desktop);
    kelvo = await startKelvo(desktop, { env: { DBUS_SESSION_BUS_ADDRESS: bus.env.DBUS_SESSION_BUS_ADDRESS } });
    let item;
    [, sender, item] = await waitFor('the item registration', () => /registered (\S+) (\S+)/.exec(bus.watcher.out), 20000);
    menu = bus.menuOf(sender, item);
    const layout = bus.call(sender, menu, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]');
    items = [...layout.matchAll(/<\((\d+), \{([^}]*)\}/g)].map(([, id, props]) => ({ id, label: /'label': <'([^']*)'>/.exec(props)?.[1] }));
    ({ main, overlay } = await openPages(kelvo));
    await waitFor('the settings page', async () => (await view()) === 'settings');
  });

  after(async () => {
    main?.close();
    overlay?.close();
    await desktop?.stop();
  });

  it('shows the view the tray item names', async () => {
    assert.equal(shown(), false, 'hidden at start');
    choose('Manage Prompts');
    await waitFor('the main window', () => shown());
    await waitFor('the prompt builder', async () => (await view()) === 'builder');
    choose('Settings');
    await waitFor('the settings page', async () => (await view()) === 'settings');
    assert.equal(shown(), true);
  });

  it('delivers the hotkey recorded on the settings page, and no longer the old one', async () => {
    // Every "trigger-shortcut" that reaches the main page is counted.
    await main.eval(recordEvents);
    assert.deepEqual(await main.call('event:listen', { event: 'trigger-shortcut' }), { ok: null });

    key('ctrl+shift+alt+k');
    await waitFor('the default hotkey', async () => (await triggers()) === 1);
    await main.call('hide_overlay');

    choose('Settings');
    await waitFor('the main window', () => shown());
    desktop.x('xdotool', ['windowactivate', '--sync', mainFrame()]);
    // Real key presses from the X server into the page's recorder.
    await main.eval(`(document.querySelector('.shortcut-recorder').click(), true)`);
    await waitFor('recording', async () =>
      main.eval(`document.activeElement === document.querySelector('.shortcut-recorder') && document.body.innerText.includes('Press your shortcut')`));
    key('ctrl+alt+j');
    await waitFor('the recorded hotkey', async () =>
      (await main.eval(`[...document.querySelectorAll('.shortcut-recorder kbd')].map((k) => k.textContent).join('+')`)) === 'Ctrl+Alt+J');
    await waitFor('the change logged', () =>
      fs.readFileSync(path.join(desktop.home, '.local/share/com.kelvo.app/logs/Kelvo.log'), 'utf8').includes('Hotkey changed: Ctrl+Shift+Alt+K → Ctrl+Alt+J'));

    key('ctrl+alt+j');
    await waitFor('the new hotkey', async () => (await triggers()) === 2);
    await main.call('hide_overlay');
    key('ctrl+shift+alt+k');
    await sleep(1000);
    assert.equal(await triggers(), 2, 'the old hotkey no longer fires');
  });

  it('creates the launch-at-login entry on Save with the switch on, removes it with the switch off', async () => {
    const entry = path.join(desktop.home, '.config/autostart/com.kelvo.app.desktop');
    const toggle = () => main.eval(`(() => { const row = [...document.querySelectorAll('.switch-row')]
      .find((r) => r.textContent.includes("Démarrer à l'ouverture de session")); row.querySelector('input').click(); return row.querySelector('input').checked; })()`);
    choose('Settings');
    await waitFor('the settings page', async () => shown() && (await view()) === 'settings');
    assert.equal(fs.existsSync(entry), false);
    assert.equal(await toggle(), true);
    assert.equal(await clickButton('Sauvegarder'), true);
    await waitFor('the entry', () => fs.existsSync(entry));
    assert.match(fs.readFileSync(entry, 'utf8'), /^Exec=\S*kelvo --autostarted$/m);
    await waitFor('the window hidden', () => !shown());
    const stored = await main.eval(`JSON.parse(localStorage.getItem('mp_settings'))`);
    assert.equal(stored.startWithWindows, true);
    assert.equal(stored.hotkey, 'Ctrl+Alt+J', 'the recorded hotkey is stored on Save');

    choose('Settings');
    await waitFor('the main window', () => shown());
    assert.equal(await toggle(), false);
    assert.equal(await clickButton('Sauvegarder'), true);
    await waitFor('the entry removed', () => !fs.existsSync(entry));
    assert.equal((await main.eval(`JSON.parse(localStorage.getItem('mp_settings'))`)).startWithWindows, false);
  });
});
