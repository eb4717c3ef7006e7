// Toast text with one clearing timer: a new message restarts it.

import { writable } from 'svelte/store';

export function createToast({ setTimer = globalThis.setTimeout, clearTimer = globalThis.clearTimeout } = {}) {
  const toastMessage = writable('');
  let timer = null;
  function showToast(message, duration = 2000) {
    toastMessage.set(message);
    if (timer !== null) clearTimer(timer);
    timer = setTimer(() => {
      timer = null;
      toastMessage.set('');
    }, duration);
  }
  return { toastMessage, showToast };
}
