// The page's own stores, made once when this module loads (each window loads
// it by itself). Importers wait for the stored API keys to be read.

import { inShell, invoke } from './bridge.js';
import { HISTORY_KEY } from './history.js';
import { createPageState } from './pageState.js';
import { browserStorage } from './storage.js';
import { loadWebFont } from './webFont.js';

loadWebFont();

function shellInvoke() {
  try {
    return inShell() ? invoke : null;
  } catch {
    return null;
  }
}

const state = await createPageState({
  storage: browserStorage(),
  invoke: shellInvoke(),
  root: typeof document !== 'undefined' ? document.documentElement : null,
});

// The other window's history changes arrive as storage events: show them
// here at once (the next change re-reads storage anyway).
if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') {
  window.addEventListener('storage', (e) => {
    if (e.key === HISTORY_KEY || e.key === null) state.refreshHistory();
  });
}

// The whole state, for the modules that are handed it (the builder).
export { state as pageState };

export const {
  promptTabs,
  tabsStored,
  diskFull,
  checkDataDisk,
  activeTabId,
  prompts,
  needsPromptUpdate,
  answerPromptUpdate,
  addPromptTab,
  renamePromptTab,
  deletePromptTab,
  setActiveTab,
  addPrompt,
  duplicatePrompt,
  deletePrompt,
  updatePrompt,
  movePrompt,
  replaceTabs,
  settings,
  currentProvider,
  currentLanguage,
  settingsWritten,
  settingsStored,
  settingsReset,
  settingsResetSeen,
  keyProtectionFailures,
  keysNotStored,
  forgetStoredKey,
  setProvider,
  updateProviderField,
  setTheme,
  setLanguage,
  replaceSettings,
  promptHistory,
  lastHistoryEntry,
  purgeHistory,
  addHistoryEntry,
  clearHistoryEntries,
  setHistoryRetention,
  refreshHistory,
  toastMessage,
  showToast,
  currentView,
} = state;

