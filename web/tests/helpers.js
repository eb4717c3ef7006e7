import { get } from 'svelte/store';
import { memoryStorage } from '../src/lib/storage.js';

export { get, memoryStorage };

// Storage whose every call throws, as when the page has no storage at all.
export function failingStorage() {
  const fail = () => {
    throw new Error('storage refused');
  };
  return { getItem: fail, setItem: fail, removeItem: fail };
}

// Reads work, writes are refused (a full storage).
export function fullStorage(entries = {}) {
  const s = memoryStorage(entries);
  s.setItem = () => {
    throw new Error('quota exceeded');
  };
  return s;
}

// Records every value a store reports, starting with the one given at subscription.
export function reports(store) {
  const seen = [];
  const stop = store.subscribe((v) => seen.push(v));
  return { seen, stop };
}

export function clock(start = 1_700_000_000_000) {
  const c = { t: start, now: () => c.t };
  return c;
}

export const quietLog = { error() {}, warn() {}, info() {} };
