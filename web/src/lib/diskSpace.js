// Whether the disk of the data folder has room. Page storage takes a write
// into memory even when its file cannot grow, and the change is then gone at
// the next start, so the pages ask the native side before they say "saved".

import { get, writable } from 'svelte/store';

// invoke: the bridge's invoke, or null outside the shell (nothing to ask).
export function createDiskWatch({ invoke = null, log = console } = {}) {
  const diskFull = writable(false);
  return {
    diskFull,
    // Whether the disk is full: false at once with nothing to ask, else a
    // promise of the answer. A failed check leaves the last answer standing.
    checkDataDisk() {
      if (!invoke) return false;
      return Promise.resolve()
        .then(() => invoke('check_storage'))
        .then(
          (room) => {
            diskFull.set(room === false);
            return room === false;
          },
          (err) => {
            log.warn?.('Could not check the data folder:', err);
            return get(diskFull);
          },
        );
    },
  };
}
