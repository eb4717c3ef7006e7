// Result history: newest first, at most 50, purged under the retention.
//
// Both windows hold a copy, but entries are added in the overlay while the
// settings page clears and purges. Every change therefore starts from the list
// in storage (shared live between the windows), not from this window's copy,
// so neither window writes back what the other removed or drops what the
// other added.

import { derived } from 'svelte/store';
import { readTextStrict, saveStored } from './storage.js';
import { recordStore } from './storeKit.js';

export const HISTORY_KEY = 'mp_prompt_history';
export const historyLimit = 50;
export const HOUR_MS = 3_600_000;
export const DAY_MS = 86_400_000;

// undefined when the storage itself fails; [] for absent or unusable text.
function readStoredHistory(storage) {
  let text;
  try {
    text = readTextStrict(storage, HISTORY_KEY);
  } catch {
    return undefined;
  }
  if (text === null || text === '') return [];
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

export function loadHistory(storage) {
  return readStoredHistory(storage) ?? [];
}

export function retentionSpan(retention) {
  return retention === '1h' ? HOUR_MS : DAY_MS;
}

// Entries whose age is below the span stay; one without a numeric timestamp has no age.
export function purgeEntries(entries, retention, nowMs) {
  if (retention === 'never') return entries;
  const span = retentionSpan(retention);
  return entries.filter((e) => {
    const t = e?.timestamp;
    return typeof t === 'number' && Number.isFinite(t) && nowMs - t < span;
  });
}

export function createHistoryState({ storage, settings, now = Date.now }) {
  let lastWriteFailed = false;
  const promptHistory = recordStore(loadHistory(storage), (list) => {
    lastWriteFailed = !saveStored(HISTORY_KEY, list, storage);
  });

  // The list a change starts from: storage's, unless this window's own last
  // write was lost (then storage is behind) or storage cannot be read.
  function base() {
    if (lastWriteFailed) return promptHistory.get();
    return readStoredHistory(storage) ?? promptHistory.get();
  }

  function purgeWith(retention) {
    if (retention === 'never') return;
    promptHistory.set(purgeEntries(base(), retention, now()));
  }

  const lastHistoryEntry = derived(promptHistory, ($h) => (Array.isArray($h) && $h.length > 0 ? $h[0] : null));

  return {
    promptHistory,
    lastHistoryEntry,
    loadHistory: () => loadHistory(storage),
    purgeHistory() {
      purgeWith(settings.get()?.historyRetention);
    },
    addHistoryEntry(entry) {
      const { timestamp: _ignored, ...members } = entry ?? {};
      const record = { ...members, timestamp: now() };
      promptHistory.set([record, ...base()].slice(0, historyLimit));
    },
    clearHistoryEntries() {
      promptHistory.set([]);
    },
    setHistoryRetention(retention) {
      settings.update((s) => ({ ...s, historyRetention: retention }));
      purgeWith(retention);
    },
    // Takes up a change another window made (no write of its own).
    refreshHistory() {
      if (lastWriteFailed) return;
      const stored = readStoredHistory(storage);
      if (stored !== undefined) promptHistory.setQuiet(stored);
    },
  };
}
