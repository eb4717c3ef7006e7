// One window's set of page stores, built from storage in the load order:
// prompt tabs, active tab, settings, then the history (its purge reads the
// settings). Everything the page reaches outside itself is passed in.

import { writable } from 'svelte/store';
import { createHistoryState } from './history.js';
import { createKeyVault } from './keyProtection.js';
import { createPromptState } from './prompts.js';
import { createSettingsState } from './settings.js';
import { createToast } from './toast.js';
import { createDiskWatch } from './diskSpace.js';

// invoke: the bridge's invoke, or null outside the shell (keys then stay in memory).
export async function createPageState({
  storage,
  invoke = null,
  root = null,
  now = Date.now,
  setTimer = globalThis.setTimeout,
  clearTimer = globalThis.clearTimeout,
  log = console,
} = {}) {
  const prompts = createPromptState({ storage, now });
  const vault = createKeyVault({ invoke, log });
  const settingsState = await createSettingsState({ storage, vault, root, now });
  const history = createHistoryState({ storage, settings: settingsState.settings, now });
  history.purgeHistory();
  const toast = createToast({ setTimer, clearTimer });
  const currentView = writable('settings');
  const disk = createDiskWatch({ invoke, log });
  return { ...prompts, ...settingsState, ...history, ...toast, ...disk, currentView };
}
