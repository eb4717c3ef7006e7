// Store helpers on top of svelte's writable: a store that writes its value on
// creation and on every set, and one that writes only when its value changes.

import { writable } from 'svelte/store';

// Records and lists: every set writes and notifies, even with the same content
// (svelte's writable always notifies for objects).
export function recordStore(initial, onValue) {
  let current = initial;
  const inner = writable(initial);
  onValue(initial);
  function set(value) {
    current = value;
    onValue(value);
    inner.set(value);
  }
  return {
    subscribe: inner.subscribe,
    set,
    update: (fn) => set(fn(current)),
    // Takes a value without writing it: for values just read from storage.
    setQuiet(value) {
      current = value;
      inner.set(value);
    },
    get: () => current,
  };
}

// Text values: written at creation and whenever a different value is set.
export function textStore(initial, onChange) {
  let current = initial;
  const inner = writable(initial);
  onChange(initial);
  function set(value) {
    if (value === current) return;
    current = value;
    onChange(value);
    inner.set(value);
  }
  return { subscribe: inner.subscribe, set, update: (fn) => set(fn(current)), get: () => current };
}
