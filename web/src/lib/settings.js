// The settings store: loaded from "mp_settings", completed from the defaults,
// API keys plain in memory and protected in storage.

import { derived, get, writable } from 'svelte/store';
import { providerNames, defaultsOf, providerEntry } from './providers.js';
import { isRecord, loadStored, readJson, readText, removeKey, saveStored, writeText } from './storage.js';
import { recordStore } from './storeKit.js';

export const SETTINGS_KEY = 'mp_settings';
// A settings text that no longer reads is kept here before the defaults are
// stored over it (it may hold the user's protected keys); RESET_KEY names the
// key it went to until the user has seen the notice and saved the settings.
export const DAMAGED_KEY = 'mp_settings_damaged';
export const RESET_KEY = 'mp_settings_reset';
export const DEFAULT_HOTKEY = 'Ctrl+Shift+Alt+K';

function defaultProviders() {
  const providers = {};
  for (const name of providerNames) {
    const d = defaultsOf(name);
    providers[name] = { name, apiUrl: d ? d.apiUrl : '', apiKey: '', model: d ? d.model : '' };
  }
  return providers;
}

export const defaultSettings = {
  provider: 'DeepSeek',
  providers: defaultProviders(),
  hotkey: DEFAULT_HOTKEY,
  mouseHotkey: '',
  theme: 'dark',
  language: 'fr',
  startWithWindows: false,
  startHidden: true,
  closeOnClickOutside: true,
  historyRetention: 'never',
};

// Writes of "mp_settings" run in the order of the sets: a write that must wait
// for a key's protection holds back the later ones, so the last set wins.
function createSettingsWriter(storage, vault) {
  let chain = Promise.resolve();
  let pending = 0;
  // Whether the storage took the latest write (a refused one is a full storage).
  let stored = true;
  const save = (form) => {
    stored = saveStored(SETTINGS_KEY, form, storage);
  };
  function write(value) {
    let snapshot;
    try {
      snapshot = JSON.parse(JSON.stringify(value));
    } catch {
      return;
    }
    if (pending === 0) {
      const direct = vault.storedFormSync(snapshot);
      if (direct) {
        save(direct);
        return;
      }
    }
    pending += 1;
    chain = chain.then(async () => {
      try {
        save(await vault.storedForm(snapshot));
      } catch {
        // never write what could not be put in its stored form
      } finally {
        pending -= 1;
      }
    });
  }
  return { write, settled: () => chain, stored: () => stored };
}

// A stored text that is there but gives no record (not JSON, null, a list, a number).
function damagedText(storage) {
  const text = readText(storage, SETTINGS_KEY);
  if (text === null || text === '') return null;
  try {
    return isRecord(JSON.parse(text)) ? null : text;
  } catch {
    return text;
  }
}

// Keeps a damaged settings text under a key of its own: DAMAGED_KEY, or one
// with the time after it when that already holds another text. Gives the key,
// or null when the storage refused the copy.
function keepDamaged(storage, text, now) {
  const earlier = readText(storage, DAMAGED_KEY);
  const key = earlier === null || earlier === text ? DAMAGED_KEY : `${DAMAGED_KEY}_${now()}`;
  if (!writeText(storage, key, text)) return null;
  if (!writeText(storage, RESET_KEY, JSON.stringify(key))) return null;
  return key;
}

// Gives { settings, keptUnder, writable }: keptUnder names the key a damaged
// text went to; writable is false when that text could not be kept, and it
// must then stay where it is.
export async function loadSettings(storage, vault, now = Date.now) {
  const damaged = damagedText(storage);
  const keptUnder = damaged === null ? null : keepDamaged(storage, damaged, now);
  const loaded = loadStored(SETTINGS_KEY, defaultSettings, storage);
  return { settings: await vault.readKeys(loaded), keptUnder, writable: damaged === null || keptUnder !== null };
}

// The key of a reset not yet seen, by this window's load or the other's.
function pendingReset(storage) {
  const key = readJson(storage, RESET_KEY);
  return typeof key === 'string' && key.startsWith(DAMAGED_KEY) ? key : null;
}

// root: the page's root element (document.documentElement) or null in node.
export async function createSettingsState({ storage, vault, root = null, now = Date.now }) {
  const writer = createSettingsWriter(storage, vault);
  const { settings: initial, writable: canWrite } = await loadSettings(storage, vault, now);
  let holdBack = !canWrite;
  const settings = recordStore(initial, (value) => {
    // A damaged text that could not be kept is not written over at load.
    if (holdBack) holdBack = false;
    else writer.write(value);
    if (root) {
      try {
        root.setAttribute('data-theme', value?.theme);
      } catch {
        // no root to style
      }
    }
  });

  const currentProvider = derived(settings, ($s) => {
    return providerEntry($s, $s?.provider);
  });
  const currentLanguage = derived(settings, ($s) => $s?.language);

  const settingsReset = writable(pendingReset(storage));

  return {
    settings,
    currentProvider,
    currentLanguage,
    settingsWritten: writer.settled,
    // Whether the latest write of the settings was taken by the storage.
    settingsStored: writer.stored,
    // The key the unreadable settings were kept under, until a Save.
    settingsReset,
    settingsResetSeen() {
      if (get(settingsReset) === null) return;
      removeKey(storage, RESET_KEY);
      settingsReset.set(null);
    },
    // How many keys could not be protected so far (a Save compares before and after).
    keyProtectionFailures: () => vault.failures?.() ?? 0,
    keysNotStored: () => vault.unstored?.() ?? 0,
    forgetStoredKey: (name) => vault.forget?.(name),
    setProvider: (name) => settings.update((s) => ({ ...s, provider: name })),
    updateProviderField: (providerName, field, value) =>
      settings.update((s) => {
        const providers = { ...(s.providers ?? {}) };
        // Defined, not assigned: a name like "__proto__" stays an own entry.
        Object.defineProperty(providers, providerName, {
          value: { ...(providerEntry(s, providerName) ?? {}), [field]: value },
          enumerable: true,
          writable: true,
          configurable: true,
        });
        return { ...s, providers };
      }),
    setTheme: (theme) => settings.update((s) => ({ ...s, theme })),
    setLanguage: (language) => settings.update((s) => ({ ...s, language })),
    replaceSettings: (record) => settings.set(record),
  };
}
