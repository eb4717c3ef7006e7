// The main window's background work for the whole program, from the page's
// load whether the window is shown or not: the stored triggers registered,
// the tray's navigation requests followed, and the overlay's copies of the
// settings and the prompt tabs kept up to date.

import { writable } from 'svelte/store';
import { createTriggersInForce } from './recorder.js';

export const SYNC_DELAY_MS = 80;
export const NAV_POLL_MS = 500;
export const VIEWS = ['settings', 'builder'];

// Emits `event` with the last value given, `delay` ms after the last call.
export function delayedSender({ emit, event, delay = SYNC_DELAY_MS, setTimer = globalThis.setTimeout, clearTimer = globalThis.clearTimeout }) {
  let timer = null;
  return (value) => {
    if (timer !== null) clearTimer(timer);
    timer = setTimer(() => {
      timer = null;
      emit(event, value).catch(() => {});
    }, delay);
  };
}

// state: the page's stores; bridge: { invoke, listen, emit }. (The theme
// attribute follows the settings in the shared state already.)
export function createMainDuties({
  state,
  bridge,
  log = console,
  setTimer = globalThis.setTimeout,
  clearTimer = globalThis.clearTimeout,
  setRepeat = globalThis.setInterval,
}) {
  const { settings, promptTabs, currentView } = state;
  // What the load registered; the settings page's recorders keep it up to date.
  const inForce = createTriggersInForce();
  inForce.hotkeyRefusal = writable('');
  const known = (entry, value) => {
    if (entry.value === null) entry.value = value;
  };
  const emit = (event, payload) => Promise.resolve().then(() => bridge.emit(event, payload));
  const sendSettings = delayedSender({ emit, event: 'settings-sync', setTimer, clearTimer });
  const sendTabs = delayedSender({ emit, event: 'tabs-sync', setTimer, clearTimer });

  const showView = (name) => {
    if (VIEWS.includes(name)) currentView.set(name);
  };

  settings.subscribe((value) => sendSettings(value));
  promptTabs.subscribe((value) => sendTabs(value));

  const requestSync = bridge
    .listen('request-sync', () => {
      emit('settings-sync', settings.get()).catch(() => {});
      emit('tabs-sync', promptTabs.get()).catch(() => {});
    })
    .catch((err) => log.error('Failed to listen to request-sync:', err));

  // After the root's first render.
  async function start() {
    const { hotkey, mouseHotkey } = settings.get() ?? {};
    try {
      await bridge.invoke('register_hotkey', { hotkey });
      known(inForce.hotkey, hotkey);
    } catch (err) {
      // Not in force: the settings page says so, with the native side's reason.
      inForce.hotkeyRefusal.set(String(err?.message ?? err));
      log.error('Failed to register hotkey:', err);
    }
    if (mouseHotkey) {
      try {
        await bridge.invoke('register_mouse_hotkey', { hotkey: mouseHotkey });
        known(inForce.mouseHotkey, mouseHotkey);
      } catch (err) {
        // The mouse trigger stays off.
        known(inForce.mouseHotkey, '');
        log.error('Failed to register mouse hotkey:', err);
      }
    } else {
      known(inForce.mouseHotkey, '');
    }
    try {
      await bridge.listen('navigate', (e) => showView(e?.payload));
    } catch (err) {
      log.error('Failed to listen to navigate:', err);
    }
    setRepeat(async () => {
      try {
        const name = await bridge.invoke('check_nav');
        if (typeof name === 'string' && name !== '') showView(name);
      } catch {
        // the next poll tries again
      }
    }, NAV_POLL_MS);
  }

  return { start, ready: requestSync, inForce };
}
