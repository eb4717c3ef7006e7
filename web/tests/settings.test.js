import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createKeyVault } from '../src/lib/keyProtection.js';
import { createSettingsState, defaultSettings } from '../src/lib/settings.js';
import { modelCatalogue, providerDefaults, providerNames } from '../src/lib/providers.js';
import { failingStorage, get, memoryStorage, quietLog, reports } from './helpers.js';

async function makeSettings(entries = {}, { root = null } = {}) {
  const storage = memoryStorage(entries);
  const vault = createKeyVault({ invoke: null, log: quietLog });
  const st = await createSettingsState({ storage, vault, root });
  await st.settingsWritten();
  return { storage, st, stored: () => JSON.parse(storage.getItem('mp_settings')) };
}

test('provider table', () => {
  assert.deepEqual(providerNames, ['Ollama', 'DeepSeek', 'Claude', 'OpenAI', 'OpenRouter', 'z.AI', 'Custom']);
  assert.deepEqual(Object.keys(modelCatalogue), providerNames);
  assert.deepEqual(Object.keys(providerDefaults), providerNames.slice(0, 6));
  assert.equal(providerDefaults.Ollama.apiUrl, 'http://127.0.0.1:11434/v1/chat/completions');
  for (const [name, d] of Object.entries(providerDefaults)) {
    assert.ok(modelCatalogue[name].some((m) => m.id === d.model), `${name} default model is offered`);
    if (name !== 'Ollama') assert.match(d.apiUrl, /^https:\/\/[a-z.]+\//);
  }
  assert.equal(modelCatalogue.Claude.findIndex((m) => m.id === providerDefaults.Claude.model), 1);
  assert.equal(modelCatalogue.OpenRouter.findIndex((m) => m.id === providerDefaults.OpenRouter.model), 1);
  assert.deepEqual(modelCatalogue.Custom, []);
});

test('default settings', () => {
  assert.deepEqual(Object.keys(defaultSettings), [
    'provider', 'providers', 'hotkey', 'mouseHotkey', 'theme', 'language',
    'startWithWindows', 'startHidden', 'closeOnClickOutside', 'historyRetention',
  ]);
  assert.deepEqual(Object.keys(defaultSettings.providers), providerNames);
  assert.deepEqual(defaultSettings.providers.Custom, { name: 'Custom', apiUrl: '', apiKey: '', model: '' });
  assert.deepEqual(defaultSettings.providers.Claude, {
    name: 'Claude', apiUrl: providerDefaults.Claude.apiUrl, apiKey: '', model: 'claude-3-5-sonnet-latest',
  });
});

test('settings at load', async (t) => {
  const cases = [
    ['no stored settings', {}, (s) => assert.deepEqual(s, defaultSettings)],
    ['not JSON', { mp_settings: 'oops' }, (s) => assert.deepEqual(s, defaultSettings)],
    ['the number 5', { mp_settings: '5' }, (s) => assert.deepEqual(s, defaultSettings)],
    ['missing retention', { mp_settings: '{"theme":"light"}' }, (s) => {
      assert.equal(s.historyRetention, 'never');
      assert.equal(s.theme, 'light');
    }],
    ['missing provider entry', { mp_settings: '{"providers":{"Ollama":{"name":"Ollama","apiUrl":"http://x/","apiKey":"","model":"m"}}}' }, (s) => {
      assert.equal(s.providers.Ollama.apiUrl, 'http://x/');
      assert.deepEqual(s.providers['z.AI'], defaultSettings.providers['z.AI']);
    }],
    ['entry without model', { mp_settings: '{"providers":{"OpenAI":{"name":"OpenAI","apiUrl":""}}}' }, (s) => {
      assert.equal(s.providers.OpenAI.model, 'gpt-4o-mini');
      assert.equal(s.providers.OpenAI.apiUrl, '', 'an empty endpoint stays empty');
    }],
    ['unknown members kept', { mp_settings: '{"future":{"x":1}}' }, (s) => assert.deepEqual(s.future, { x: 1 })],
  ];
  for (const [name, entries, check] of cases) {
    await t.test(name, async () => {
      const { st, stored } = await makeSettings(entries);
      check(get(st.settings));
      assert.deepEqual(stored(), get(st.settings), 'the load writes the settings back');
    });
  }
  await t.test('failing storage gives the defaults', async () => {
    const vault = createKeyVault({ invoke: null, log: quietLog });
    const st = await createSettingsState({ storage: failingStorage(), vault });
    assert.deepEqual(get(st.settings), defaultSettings);
  });
});

test('a stored settings text that no longer reads is kept before the defaults are stored', async (t) => {
  const protectedKey = 'kelvo-protected:v1:file:AAAA';
  const truncated = `{"provider":"Claude","providers":{"Claude":{"apiKey":"${protectedKey}"`;
  for (const [name, text] of [['not JSON', truncated], ['null', 'null'], ['a list', '[1,2]'], ['a number', '5'], ['a text', '"x"']]) {
    await t.test(name, async () => {
      const { storage, st, stored } = await makeSettings({ mp_settings: text });
      assert.equal(storage.getItem('mp_settings_damaged'), text);
      assert.deepEqual(stored(), defaultSettings, 'the defaults are stored after the copy');
      assert.equal(get(st.settingsReset), 'mp_settings_damaged');
      assert.equal(storage.getItem('mp_settings_reset'), '"mp_settings_damaged"');
      st.settingsResetSeen();
      assert.equal(get(st.settingsReset), null);
      assert.equal(storage.getItem('mp_settings_reset'), null);
      assert.equal(storage.getItem('mp_settings_damaged'), text, 'seeing the notice keeps the copy');
    });
  }
  for (const [name, entries] of [['no text', {}], ['an empty text', { mp_settings: '' }], ['a record', { mp_settings: '{"theme":"light"}' }]]) {
    await t.test(`${name}: nothing is kept, no notice`, async () => {
      const { storage, st } = await makeSettings(entries);
      assert.equal(storage.getItem('mp_settings_damaged'), null);
      assert.equal(get(st.settingsReset), null);
    });
  }
  await t.test('an earlier copy of another text is not written over', async () => {
    const storage = memoryStorage({ mp_settings: 'second', mp_settings_damaged: 'first' });
    const vault = createKeyVault({ invoke: null, log: quietLog });
    const st = await createSettingsState({ storage, vault, now: () => 42 });
    assert.equal(storage.getItem('mp_settings_damaged'), 'first');
    assert.equal(storage.getItem('mp_settings_damaged_42'), 'second');
    assert.equal(get(st.settingsReset), 'mp_settings_damaged_42');
  });
  await t.test('the other window kept it: the notice still shows here', async () => {
    const storage = memoryStorage({ mp_settings: '[]' });
    const vault = createKeyVault({ invoke: null, log: quietLog });
    await createSettingsState({ storage, vault });
    const main = await createSettingsState({ storage, vault });
    assert.equal(get(main.settingsReset), 'mp_settings_damaged');
  });
  await t.test('a copy the storage refuses leaves the damaged text where it is', async () => {
    const storage = memoryStorage({ mp_settings: truncated });
    const setItem = storage.setItem;
    storage.setItem = (k, v) => {
      if (k !== 'mp_settings') throw new Error('quota exceeded');
      setItem(k, v);
    };
    const vault = createKeyVault({ invoke: null, log: quietLog });
    const st = await createSettingsState({ storage, vault });
    await st.settingsWritten();
    assert.equal(storage.getItem('mp_settings'), truncated);
    assert.deepEqual(get(st.settings), defaultSettings);
    st.setTheme('light');
    await st.settingsWritten();
    assert.equal(JSON.parse(storage.getItem('mp_settings')).theme, 'light', 'a change of the user is stored');
  });
});

test('settingsStored tells whether the latest write was taken', async () => {
  const storage = memoryStorage();
  const vault = createKeyVault({ invoke: null, log: quietLog });
  const st = await createSettingsState({ storage, vault });
  await st.settingsWritten();
  assert.equal(st.settingsStored(), true);
  const setItem = storage.setItem;
  storage.setItem = () => {
    throw new DOMException('full', 'QuotaExceededError');
  };
  st.setTheme('light');
  await st.settingsWritten();
  assert.equal(st.settingsStored(), false);
  storage.setItem = setItem;
  st.setTheme('dark');
  await st.settingsWritten();
  assert.equal(st.settingsStored(), true);
});

test('settings operations', async (t) => {
  const cases = [
    ['setProvider', (st) => st.setProvider('Claude'), (s) => assert.equal(s.provider, 'Claude')],
    ['setTheme', (st) => st.setTheme('light'), (s) => assert.equal(s.theme, 'light')],
    ['setLanguage', (st) => st.setLanguage('cn'), (s) => assert.equal(s.language, 'cn')],
    ['updateProviderField on Custom', (st) => st.updateProviderField('Custom', 'apiUrl', 'http://h/x'), (s) => {
      assert.deepEqual(s.providers.Custom, { name: 'Custom', apiUrl: 'http://h/x', apiKey: '', model: '' });
      const others = (p) => Object.fromEntries(Object.entries(p).filter(([n]) => n !== 'Custom'));
      assert.deepEqual(others(s.providers), others(defaultSettings.providers));
    }],
    ['updateProviderField on an absent entry', (st) => st.updateProviderField('Nova', 'model', 'n1'), (s) => {
      assert.deepEqual(s.providers.Nova, { model: 'n1' });
    }],
    ['replaceSettings takes the record as received', (st) => st.replaceSettings({ provider: 'x' }), (s) => {
      assert.deepEqual(s, { provider: 'x' });
    }],
  ];
  for (const [name, op, check] of cases) {
    await t.test(name, async () => {
      const { st, stored } = await makeSettings();
      op(st);
      await st.settingsWritten();
      check(get(st.settings));
      assert.deepEqual(stored(), get(st.settings));
    });
  }
  await t.test('operations copy, never mutate, the previous record', async () => {
    const { st } = await makeSettings();
    const before = get(st.settings);
    st.updateProviderField('Claude', 'apiUrl', 'http://changed/');
    assert.equal(before.providers.Claude.apiUrl, providerDefaults.Claude.apiUrl);
  });
  await t.test('every set writes and notifies, even with the same content', async () => {
    const { storage, st } = await makeSettings();
    const seen = reports(st.settings);
    storage.setItem('mp_settings', 'marker');
    st.settings.set(get(st.settings));
    st.setTheme('dark');
    assert.equal(seen.seen.length, 3);
    assert.notEqual(storage.getItem('mp_settings'), 'marker');
    seen.stop();
  });
});

test('derived settings stores', async (t) => {
  const { st } = await makeSettings();
  await t.test('currentProvider follows the provider', () => {
    assert.equal(get(st.currentProvider).name, 'DeepSeek');
    st.setProvider('Ollama');
    assert.equal(get(st.currentProvider).model, 'llama3.2');
  });
  await t.test('currentProvider is null for a provider without entry', () => {
    st.setProvider('Nowhere');
    assert.equal(get(st.currentProvider), null);
    st.setProvider('constructor');
    assert.equal(get(st.currentProvider), null);
  });
  await t.test('currentLanguage', () => {
    st.setLanguage('es');
    assert.equal(get(st.currentLanguage), 'es');
  });
});

test('the settings store sets the page theme', async () => {
  const attrs = {};
  const root = { setAttribute: (k, v) => (attrs[k] = v) };
  const { st } = await makeSettings({ mp_settings: '{"theme":"light"}' }, { root });
  assert.equal(attrs['data-theme'], 'light');
  st.setTheme('dark');
  assert.equal(attrs['data-theme'], 'dark');
});
