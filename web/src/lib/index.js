// Everything the pages use from the shared module, in one place.

export * from './stores.js';
export { providerNames, providerDefaults, modelCatalogue } from './providers.js';
export { defaultSettings, DEFAULT_HOTKEY } from './settings.js';
export { defaultPromptTabs, promptsVersion } from './prompts.js';
export { historyLimit } from './history.js';
export { translations, translate, languageCodes, languageLabels } from './i18n.js';
export {
  OUTPUT_ONLY_SUFFIX,
  inShell,
  sendAiRequest,
  sendRefineRequest,
  fetchAiDirect,
  fetchRefineDirect,
  countWords,
} from './requests.js';
export { loadStored, saveStored, mergeDefaults } from './storage.js';
export { cutText, ellipsize } from './text.js';
export { createOverlayFlow, initialOverlayState, previewOf, errorDisplayText, customTitle } from './overlayFlow.js';
export { overlayKeyAction, fieldOf, uniqueKeys } from './overlayKeys.js';
export { modelsOf, defaultsOf, providerEntry } from './providers.js';
export { platform } from './i18n.js';
export {
  hotkeyFromKey,
  createHotkeyReader,
  mouseTriggerFromButton,
  triggerParts,
  mouseTokenLabel,
  createRegistration,
  createTriggersInForce,
} from './recorder.js';
export { createBuilder } from './builder.js';
export { createMainDuties } from './mainWindow.js';
