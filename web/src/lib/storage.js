// Page storage: a text map shared by both windows (localStorage in the page,
// any object with getItem/setItem/removeItem in tests). Reads and writes never
// throw: a failing storage reads as absent and drops writes.

export function browserStorage() {
  try {
    const s = globalThis.localStorage;
    return s ?? null;
  } catch {
    return null;
  }
}

// A Map-backed stand-in with the Web Storage methods, for node.
export function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => void map.set(k, String(v)),
    removeItem: (k) => void map.delete(k),
  };
}

// Gives the text under the key, null when absent; throws when storage fails so
// callers can tell "absent" from "unreadable" where that matters.
export function readTextStrict(storage, key) {
  if (!storage) throw new Error('storage unavailable');
  const v = storage.getItem(key);
  return v === null || v === undefined ? null : String(v);
}

export function readText(storage, key) {
  try {
    return readTextStrict(storage, key);
  } catch {
    return null;
  }
}

// Returns whether the write went through; callers other than the history ignore it.
export function writeText(storage, key, text) {
  try {
    if (!storage) return false;
    storage.setItem(key, text);
    return true;
  } catch {
    return false;
  }
}

export function removeKey(storage, key) {
  try {
    if (storage) storage.removeItem(key);
  } catch {
    // dropped, like every failed write
  }
}

export function isRecord(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function copy(v) {
  return v === undefined ? v : structuredClone(v);
}

// Completes a stored value from its defaults. A present member keeps its value;
// only a member whose default is a record and whose stored value is not one
// (null, a list, a number) takes the default, since the pages index into it.
export function mergeDefaults(stored, defaults) {
  if (!isRecord(stored)) return copy(defaults);
  for (const [name, def] of Object.entries(defaults)) {
    if (!Object.hasOwn(stored, name)) {
      stored[name] = copy(def);
    } else if (isRecord(def)) {
      stored[name] = mergeDefaults(stored[name], def);
    }
  }
  return stored;
}

export function loadStored(key, defaults, storage = browserStorage()) {
  try {
    const text = readTextStrict(storage, key);
    if (text === null || text === '') return copy(defaults);
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      return copy(defaults);
    }
    return mergeDefaults(parsed, defaults);
  } catch {
    return copy(defaults);
  }
}

export function saveStored(key, value, storage = browserStorage()) {
  let text;
  try {
    text = JSON.stringify(value);
  } catch {
    return false;
  }
  return writeText(storage, key, text);
}

// Reads a JSON text; undefined when absent, empty, unreadable or not JSON.
export function readJson(storage, key) {
  const text = readText(storage, key);
  if (text === null || text === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}
