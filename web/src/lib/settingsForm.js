// The settings page's working copy and its Save, apart from the view.

import { providerEntry, modelsOf } from './providers.js';
import { cutText } from './text.js';

export const CUSTOM_MODEL = '__custom__';
export const TEST_STATUS_MS = 3000;
export const TEST_ERROR_CHARS = 30;
export const NOTICE_MS = 4000;

// Key, URL and model of one provider as stored, with the model control's state.
export function providerFields(settings, name) {
  const entry = providerEntry(settings, name) ?? {};
  const text = (v) => (typeof v === 'string' ? v : '');
  const model = text(entry.model);
  const custom = !modelsOf(name).some((m) => m.id === model);
  return { apiKey: text(entry.apiKey), apiUrl: text(entry.apiUrl), model, custom, customText: custom ? model : '' };
}

export function workingCopy(settings) {
  const s = settings ?? {};
  const provider = typeof s.provider === 'string' ? s.provider : '';
  return {
    provider,
    ...providerFields(s, provider),
    keyEdited: false,
    hotkey: typeof s.hotkey === 'string' ? s.hotkey : '',
    mouseHotkey: typeof s.mouseHotkey === 'string' ? s.mouseHotkey : '',
    startWithWindows: s.startWithWindows === true,
    startHidden: s.startHidden ?? true,
    closeOnClickOutside: s.closeOnClickOutside ?? true,
  };
}

// The model select's choice: `__custom__` or a catalogue id.
export function chooseModel(working, value) {
  if (value === CUSTOM_MODEL) return { ...working, custom: true, customText: '', model: '' };
  return { ...working, custom: false, customText: '', model: value };
}

export function testFailureText(err, say) {
  const text = typeof err === 'string' ? err : String(err?.message ?? err);
  return say('error') + ' ' + cutText(text, TEST_ERROR_CHARS);
}

// Save, in order: provider, its three fields, the other settings, theme and
// language, then launch at login. Resolves with the notices that went wrong
// (empty when all went well); the settings are stored in every case.
export async function saveSettings({ state, working, dark, language, autostart, log = console, say = (k) => k }) {
  const problems = [];
  // The disk is asked first: page storage takes a write it cannot keep.
  const diskFull = state.checkDataDisk ? await state.checkDataDisk() : false;
  const failuresBefore = state.keyProtectionFailures?.() ?? 0;
  const unstoredBefore = state.keysNotStored?.() ?? 0;
  const p = working.provider;
  state.setProvider(p);
  if (working.apiKey === '' && working.keyEdited) state.forgetStoredKey?.(p);
  state.updateProviderField(p, 'apiKey', working.apiKey);
  state.updateProviderField(p, 'apiUrl', working.apiUrl);
  state.updateProviderField(p, 'model', working.model);
  state.settings.update((s) => ({
    ...s,
    hotkey: working.hotkey,
    mouseHotkey: working.mouseHotkey,
    startWithWindows: working.startWithWindows,
    startHidden: working.startHidden,
    closeOnClickOutside: working.closeOnClickOutside,
  }));
  state.setTheme(dark ? 'dark' : 'light');
  state.setLanguage(language);
  try {
    if (working.startWithWindows) await autostart.enable();
    else await autostart.disable();
  } catch (err) {
    log.error('Failed to set autostart:', err);
    problems.push(say('autostartError'));
  }
  if (state.settingsWritten) await state.settingsWritten();
  if (state.settingsStored && !state.settingsStored()) problems.push(say('notStored'));
  else if (diskFull) problems.push(say('diskFull'));
  if ((state.keysNotStored?.() ?? 0) > unstoredBefore) problems.push(say('keyNotStored'));
  else if ((state.keyProtectionFailures?.() ?? 0) > failuresBefore) problems.push(say('keyNotProtected'));
  return problems;
}
