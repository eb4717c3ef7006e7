// The settings store: loaded from "mp_settings", completed from the defaults,
// API keys plain in memory and protected in storage.

import { derived } from 'svelte/store';
import { providerNames, defaultsOf, providerEntry } from './providers.js';
import { loadStored, saveStored } from './storage.js';
import { recordStore } from './storeKit.js';

export const SETTINGS_KEY = 'mp_settings';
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
        saveStored(SETTINGS_KEY, direct, storage);
        return;
      }
    }
    pending += 1;
    chain = chain.then(async () => {
      try {
        saveStored(SETTINGS_KEY, await vault.storedForm(snapshot), storage);
      } catch {
        // never write what could not be put in its stored form
      } finally {
        pending -= 1;
      }
    });
  }
  return { write, settled: () => chain };
}

export async function loadSettings(storage, vault) {
  const loaded = loadStored(SETTINGS_KEY, defaultSettings, storage);
  return vault.readKeys(loaded);
}

// root: the page's root element (document.documentElement) or null in node.
export async function createSettingsState({ storage, vault, root = null }) {
  const writer = createSettingsWriter(storage, vault);
  const initial = await loadSettings(storage, vault);
  const settings = recordStore(initial, (value) => {
    writer.write(value);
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

  return {
    settings,
    currentProvider,
    currentLanguage,
    settingsWritten: writer.settled,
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
