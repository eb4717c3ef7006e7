// The page's own instance: localStorage, the root element and the storage
// events of the other window, with stand-ins for the browser globals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { get, memoryStorage } from './helpers.js';

test('the page instance uses localStorage and follows the other window’s history', async () => {
  const storage = memoryStorage({
    mp_settings: '{"theme":"light"}',
    mp_prompt_history: '[{"promptTitle":"old","input":"","output":"","timestamp":1}]',
  });
  const attrs = {};
  globalThis.localStorage = storage;
  globalThis.window = new EventTarget();
  globalThis.document = { documentElement: { setAttribute: (k, v) => (attrs[k] = v) } };
  try {
    const m = await import('../src/lib/stores.js');
    assert.equal(attrs['data-theme'], 'light');
    assert.equal(get(m.lastHistoryEntry).promptTitle, 'old');
    assert.ok(storage.getItem('mp_prompt_tabs'));

    // The settings page of the other window clears the history.
    storage.setItem('mp_prompt_history', '[]');
    window.dispatchEvent(Object.assign(new Event('storage'), { key: 'mp_prompt_history' }));
    assert.equal(get(m.lastHistoryEntry), null);

    // Another key's event leaves the history alone.
    storage.setItem('mp_prompt_history', '[{"promptTitle":"x"}]');
    window.dispatchEvent(Object.assign(new Event('storage'), { key: 'mp_settings' }));
    assert.equal(get(m.lastHistoryEntry), null);
  } finally {
    delete globalThis.localStorage;
    delete globalThis.window;
    delete globalThis.document;
  }
});
