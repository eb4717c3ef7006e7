// API keys are stored only in their protected form; the plain key lives in
// memory. Protection is done natively (protect_secret / unprotect_secret).
// Without the shell there is no protection: keys then stay in memory only.

export const PROTECTED_PREFIX = 'kelvo-protected:';

export function isProtected(value) {
  return typeof value === 'string' && value.startsWith(PROTECTED_PREFIX);
}

function entriesOf(settings) {
  const providers = settings?.providers;
  if (providers === null || typeof providers !== 'object' || Array.isArray(providers)) return [];
  return Object.entries(providers).filter(
    ([, entry]) => entry !== null && typeof entry === 'object' && !Array.isArray(entry),
  );
}

// invoke: the bridge's invoke, or null when there is no shell.
export function createKeyVault({ invoke, log = console }) {
  const blobOf = new Map(); // plain key -> its protected form
  const kept = new Map(); // provider name -> protected form that could not be read
  const lastStored = new Map(); // provider name -> the protected form last stored for it
  let failures = 0; // keys that could not be protected, since the vault was made
  let unstored = 0; // of those, the ones with no earlier key to keep in storage

  async function unprotect(blob) {
    if (!invoke) throw new Error('no key protection outside the shell');
    const plain = await invoke('unprotect_secret', { text: blob });
    if (typeof plain !== 'string') throw new Error('unprotect_secret gave no text');
    return plain;
  }

  async function protect(plain) {
    if (blobOf.has(plain)) return blobOf.get(plain);
    if (!invoke) throw new Error('no key protection outside the shell');
    const blob = await invoke('protect_secret', { text: plain });
    // Anything that is not a protected form could be the key itself.
    if (!isProtected(blob)) throw new Error('protect_secret gave no protected text');
    blobOf.set(plain, blob);
    return blob;
  }

  // Turns the stored keys of a freshly read record into plain keys, in place.
  async function readKeys(settings) {
    await Promise.all(
      entriesOf(settings).map(async ([name, entry]) => {
        const blob = entry.apiKey;
        if (!isProtected(blob)) return; // empty or plain: taken as it is
        lastStored.set(name, blob);
        try {
          const plain = await unprotect(blob);
          entry.apiKey = plain;
          if (plain !== '') blobOf.set(plain, blob);
        } catch (err) {
          entry.apiKey = '';
          kept.set(name, blob);
          if (invoke) log.error('Failed to unprotect API key:', err);
        }
      }),
    );
    return settings;
  }

  // What a key is stored as: '' for '', its protected form, or for a key that
  // could not be protected the unreadable form kept for that provider (else '').
  function storedKeySync(name, key) {
    if (typeof key !== 'string') return { value: key };
    let value;
    if (key === '') value = kept.get(name) ?? '';
    else if (blobOf.has(key)) value = blobOf.get(key);
    else return null;
    lastStored.set(name, value);
    return { value };
  }

  // A key that cannot be protected leaves the provider's previous stored form
  // in storage, so the key that was there is not lost at the next start.
  async function storedKey(name, key) {
    const known = storedKeySync(name, key);
    if (known) return known.value;
    try {
      const blob = await protect(key);
      kept.delete(name);
      lastStored.set(name, blob);
      return blob;
    } catch (err) {
      failures += 1;
      if (invoke) log.error('Failed to protect API key:', err);
      const previous = lastStored.get(name) ?? kept.get(name) ?? '';
      if (previous === '') unstored += 1;
      return previous;
    }
  }

  // The user cleared the key: an unreadable stored form is not kept any more.
  function forget(name) {
    kept.delete(name);
  }

  // The record to store, if every key's stored form is known without a call.
  function storedFormSync(settings) {
    const copy = structuredClone(settings);
    for (const [name, entry] of entriesOf(copy)) {
      if (!Object.hasOwn(entry, 'apiKey')) continue;
      const known = storedKeySync(name, entry.apiKey);
      if (!known) return null;
      entry.apiKey = known.value;
    }
    return copy;
  }

  async function storedForm(settings) {
    const copy = structuredClone(settings);
    await Promise.all(
      entriesOf(copy).map(async ([name, entry]) => {
        if (Object.hasOwn(entry, 'apiKey')) entry.apiKey = await storedKey(name, entry.apiKey);
      }),
    );
    return copy;
  }

  return { readKeys, storedForm, storedFormSync, forget, failures: () => failures, unstored: () => unstored };
}
