// The main window in the real program: the tray's items open the right view,
// a hotkey recorded on the settings page is the one the X server delivers,
// Save switches the launch-at-login entry, and the recorders take what the
// user pressed (Super, the side buttons, the hotkey in force) and nothing else.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Desktop, Proc, openPages, recordEvents, startKelvo, startWatcherBus, sleep, waitFor } from './harness.js';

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
  // The recorders, pressed as the user presses them: the X server's keys and
  // buttons into the shown page.
  const log = () => fs.readFileSync(path.join(desktop.home, '.local/share/com.kelvo.app/logs/Kelvo.log'), 'utf8');
  const pills = (n) => main.eval(`[...document.querySelectorAll('.shortcut-recorder')[${n}].querySelectorAll('kbd')].map((k) => k.textContent).join('+')`);
  const recording = (n) => main.eval(`document.querySelectorAll('.shortcut-recorder')[${n}].classList.contains('recording')`);
  const keyDown = (k) => desktop.x('xdotool', ['keydown', k]);
  const keyUp = (k) => desktop.x('xdotool', ['keyup', k]);
  // The overlay's page may ask to be shown again after a trigger (once its
  // capture ends): hidden only once it stays hidden.
  async function hideOverlay() {
    await waitFor('the overlay to stay hidden', async () => {
      await main.call('hide_overlay');
      await sleep(1500);
      return (await overlay.eval('document.visibilityState')) === 'hidden';
    }, 30000, 0);
  }
  async function openSettings() {
    await hideOverlay();
    choose('Settings');
    await waitFor('the settings page', async () => shown() && (await view()) === 'settings');
    desktop.x('xdotool', ['windowactivate', '--sync', mainFrame()]);
    await waitFor('the page focused', () => main.eval('document.hasFocus()'));
  }
  async function startRecording(n) {
    if (!(await recording(n))) await main.eval(`(document.querySelectorAll('.shortcut-recorder')[${n}].click(), true)`);
    await waitFor('recording', () => recording(n));
    if (n === 0) await waitFor('the recorder focused', () => main.eval(`document.activeElement === document.querySelector('.shortcut-recorder')`));
  }
  // The pointer over recorder n (the page may sit under a bar of the window).
  async function pointAt(n) {
    const r = await main.eval(`(() => { const e = document.querySelectorAll('.shortcut-recorder')[${n}];
      e.scrollIntoView({ block: 'center' }); const b = e.getBoundingClientRect();
      return { x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2), below: window.innerHeight }; })()`);
    const bar = desktop.size(mainFrame()).height - r.below;
    desktop.x('xdotool', ['mousemove', '--window', mainFrame(), String(r.x), String(r.y + bar)]);
  }

  it('records Super combinations the hotkey service takes, and never a text without a key', async () => {
    await openSettings();
    await startRecording(0);
    key('super+k');
    await waitFor('Super+K recorded', async () => !(await recording(0)) && (await pills(0)) === 'Super+K');
    await waitFor('Super+K registered', () => log().includes('Hotkey changed: Ctrl+Alt+J → Super+K'));

    // Ctrl, then Super, then the key: Super is a modifier, not the key.
    await startRecording(0);
    keyDown('ctrl');
    keyDown('super');
    await sleep(300);
    assert.equal(await recording(0), true, 'Ctrl and Super alone record nothing');
    key('k');
    keyUp('super');
    keyUp('ctrl');
    await waitFor('Ctrl+Super+K recorded', async () => !(await recording(0)) && (await pills(0)) === 'Ctrl+Super+K');
    await waitFor('Ctrl+Super+K registered', () => log().includes('Hotkey changed: Super+K → Ctrl+Super+K'));
    const before = await triggers();
    key('ctrl+super+k');
    await waitFor('the recorded hotkey delivered', async () => (await triggers()) === before + 1);
    await hideOverlay();
  });

  it('records the side buttons of the mouse as Back and Forward', async () => {
    await openSettings();
    await startRecording(1);
    await pointAt(1);
    desktop.x('xdotool', ['click', '8']);
    await waitFor('Back recorded', async () => !(await recording(1)) && (await pills(1)) === 'Back');
    await waitFor('XButton1 registered', () => log().includes('Mouse hotkey set: XButton1'));
    await startRecording(1);
    keyDown('ctrl');
    desktop.x('xdotool', ['click', '9']);
    keyUp('ctrl');
    await waitFor('Ctrl+Forward recorded', async () => !(await recording(1)) && (await pills(1)) === 'Ctrl+Forward');
    await waitFor('Ctrl+XButton2 registered', () => log().includes('Mouse hotkey set: Ctrl+XButton2'));
  });

  it('holds both triggers while a recorder records, so only what the user pressed is recorded', async () => {
    // A provider that runs without a key: a trigger goes on to a capture.
    await openSettings();
    await main.eval(`(() => { const s = document.querySelector('select'); s.value = 'Ollama'; s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
    assert.equal(await clickButton('Sauvegarder'), true);
    await waitFor('the window hidden', () => !shown());
    await waitFor('the overlay told', () => overlay.eval(`JSON.parse(localStorage.getItem('mp_settings')).provider === 'Ollama'`));

    // A middle click as the mouse trigger.
    await openSettings();
    await startRecording(1);
    await pointAt(1);
    desktop.x('xdotool', ['click', '2']);
    await waitFor('Middle Click recorded', async () => (await pills(1)) === 'Middle Click');
    await waitFor('MiddleClick registered', () => log().includes('Mouse hotkey set: MiddleClick'));

    const inForce = (await pills(0)).toLowerCase();
    const before = await triggers();
    const logged = log().length;
    // The hotkey in force, pressed while recording: recorded as itself.
    await startRecording(0);
    key(inForce);
    await waitFor('the hotkey in force recorded again', async () => !(await recording(0)));
    assert.equal((await pills(0)).toLowerCase(), inForce);
    // The mouse trigger fired over the recording recorder: nothing recorded.
    await startRecording(0);
    await pointAt(0);
    desktop.x('xdotool', ['click', '2']);
    await sleep(2000);
    assert.equal(await recording(0), true, `the mouse trigger recorded nothing (${await pills(0)})`);
    await main.eval(`(document.querySelector('.shortcut-recorder').click(), true)`);
    await waitFor('recording ended', async () => !(await recording(0)));
    await sleep(2000);
    assert.equal(await triggers(), before, 'no trigger fired while recording');
    assert.doesNotMatch(log().slice(logged), /Hotkey changed|Shortcut pressed|capture_selection/);

    // Afterwards both triggers work again.
    key(inForce);
    await waitFor('the hotkey delivered', async () => (await triggers()) === before + 1);
    await hideOverlay();
    await openSettings();
    await pointAt(1);
    desktop.x('xdotool', ['click', '2']);
    await waitFor('the mouse trigger delivered', async () => (await triggers()) === before + 2);
    await hideOverlay();

    // Hiding the window ends a recording: the triggers are not left held.
    await openSettings();
    await startRecording(1);
    await main.call('window:hide');
    await waitFor('the window hidden', () => !shown());
    await waitFor('recording ended', async () => !(await recording(1)));
    key(inForce);
    await waitFor('the hotkey delivered', async () => (await triggers()) === before + 3);
    await hideOverlay();
  });

  it('ends a hold the recorder can no longer end: its page loaded anew or lost, the focus gone to another application', async () => {
    const inForce = (await pills(0)).toLowerCase();
    const presses = () => log().split('Shortcut pressed').length - 1;
    // [what, how the recorder is left, the line said, or null where the page may end it itself]
    const cases = [
      ['the page loaded anew', async () => {
        await main.eval('(window.__kelvoBeforeReload = true, location.reload(), true)');
        await waitFor('main loaded again', () =>
          main.eval('window.__kelvoBeforeReload === undefined && document.readyState === "complete"'), 60000);
        // The page mostly lets go itself as it unloads; if not, the program does.
      }, null],
      ['the web process lost', async () => {
        main.close();
        overlay.close();
        process.kill(Number(desktop.webProcessOf(kelvo.pid)), 'SIGKILL');
        await waitFor('the pages loaded again', () => log().includes('window crashed; loading its page again'), 30000);
        ({ main, overlay } = await openPages(kelvo));
      }, "Trigger hold ended: the main window's page was lost"],
      ['the focus gone to another application', async () => {
        const other = new Proc('xmessage', ['-name', 'other-app', 'another application'], { env: desktop.env });
        desktop.procs.push(other);
        const id = await waitFor('the other application', () =>
          desktop.x('xdotool', ['search', '--sync', '--classname', 'other-app']).trim().split(/\s+/)[0], 20000);
        desktop.x('xdotool', ['windowactivate', '--sync', id]);
        await waitFor('recording ended', async () => !(await recording(1)));
      }, null],
    ];
    for (const [what, leave, line] of cases) {
      await openSettings();
      await startRecording(1);
      const logged = log().length;
      await leave();
      const before = presses();
      key(inForce);
      await waitFor(`${what}: the hotkey fires again`, () => presses() === before + 1, 10000);
      if (line) assert.ok(log().slice(logged).includes(line), `${what}: ${log().slice(logged)}`);
      await waitFor('the settings page', async () => (await view()) === 'settings');
      await hideOverlay();
    }
  });
});
