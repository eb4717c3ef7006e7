import { test } from 'node:test';
import assert from 'node:assert/strict';
import { get } from 'svelte/store';

test('the shared module loads in node, with no browser and no storage', async () => {
  const m = await import('../src/lib/index.js');
  assert.equal(m.inShell, false);
  assert.equal(get(m.settings).provider, 'DeepSeek');
  assert.equal(get(m.prompts).length, 10);
  assert.equal(get(m.currentView), 'settings');
  assert.equal(get(m.lastHistoryEntry), null);
  assert.equal(m.translate(get(m.currentLanguage), 'close'), 'Fermer');
});
