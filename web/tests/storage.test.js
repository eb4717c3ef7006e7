import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadStored, mergeDefaults, saveStored } from '../src/lib/storage.js';
import { defaultSettings } from '../src/lib/settings.js';
import { failingStorage, fullStorage, memoryStorage } from './helpers.js';

const defaults = { a: 1, sub: { x: 'dx', y: true }, flag: true };

test('mergeDefaults', async (t) => {
  const cases = [
    ['missing members filled', { a: 2 }, { a: 2, sub: { x: 'dx', y: true }, flag: true }],
    ['false and empty text stay', { a: '', flag: false, sub: { x: '', y: false } }, { a: '', flag: false, sub: { x: '', y: false } }],
    ['zero and null leaves stay', { a: 0, flag: null }, { a: 0, flag: null, sub: { x: 'dx', y: true } }],
    ['missing inside a sub-record filled', { sub: { y: false } }, { sub: { y: false, x: 'dx' }, a: 1, flag: true }],
    ['unknown members kept', { extra: [1, 2], sub: { z: 3 } }, { extra: [1, 2], sub: { z: 3, x: 'dx', y: true }, a: 1, flag: true }],
    ['a sub-record stored as null takes the default', { sub: null }, { sub: { x: 'dx', y: true }, a: 1, flag: true }],
    ['a sub-record stored as a number takes the default', { sub: 5 }, { sub: { x: 'dx', y: true }, a: 1, flag: true }],
    ['a list is not a record', [1, 2], defaults],
    ['a number is not a record', 5, defaults],
    ['null is not a record', null, defaults],
    ['a text is not a record', 'abc', defaults],
  ];
  for (const [name, stored, want] of cases) {
    await t.test(name, () => {
      const got = mergeDefaults(structuredClone(stored), defaults);
      assert.deepEqual(got, want);
      // Member order matters: it is the order the record is stored in.
      assert.equal(JSON.stringify(got), JSON.stringify(want));
    });
  }
  await t.test('defaults are copied, never shared', () => {
    const got = mergeDefaults({}, defaults);
    got.sub.x = 'changed';
    assert.equal(defaults.sub.x, 'dx');
    const whole = mergeDefaults(7, defaults);
    whole.sub.y = false;
    assert.equal(defaults.sub.y, true);
  });
});

test('loadStored', async (t) => {
  const cases = [
    ['absent key', {}, defaults],
    ['empty text', { k: '' }, defaults],
    ['not JSON', { k: '{oops' }, defaults],
    ['JSON number', { k: '5' }, defaults],
    ['JSON list', { k: '[]' }, defaults],
    ['JSON null', { k: 'null' }, defaults],
    ['record merged', { k: '{"flag":false,"other":"o"}' }, { flag: false, other: 'o', a: 1, sub: { x: 'dx', y: true } }],
  ];
  for (const [name, entries, want] of cases) {
    await t.test(name, () => {
      assert.deepEqual(loadStored('k', defaults, memoryStorage(entries)), want);
    });
  }
  await t.test('failing storage gives the defaults', () => {
    assert.deepEqual(loadStored('k', defaults, failingStorage()), defaults);
    assert.deepEqual(loadStored('k', defaults, null), defaults);
  });
});

test('saveStored writes compact JSON and drops refused writes', () => {
  const s = memoryStorage();
  saveStored('k', { b: 1, a: [1, { c: 'é' }] }, s);
  assert.equal(s.getItem('k'), '{"b":1,"a":[1,{"c":"é"}]}');
  assert.doesNotThrow(() => saveStored('k', { a: 1 }, failingStorage()));
  const full = fullStorage({ k: 'old' });
  saveStored('k', { a: 1 }, full);
  assert.equal(full.getItem('k'), 'old');
});

test('stored settings written back keep the stored order, new members after', () => {
  const stored = {
    language: 'en',
    theme: 'light',
    provider: 'Custom',
    providers: {
      'z.AI': { name: 'z.AI', apiUrl: '', apiKey: '' },
      Mine: { name: 'Mine' },
    },
    mine: 1,
  };
  const s = memoryStorage({ mp_settings: JSON.stringify(stored) });
  saveStored('mp_settings', loadStored('mp_settings', defaultSettings, s), s);
  const zai = '{"name":"z.AI","apiUrl":"","apiKey":"","model":"glm-4-flash"}';
  const rest = Object.entries(defaultSettings.providers)
    .filter(([n]) => n !== 'z.AI')
    .map(([n, p]) => `${JSON.stringify(n)}:${JSON.stringify(p)}`)
    .join(',');
  assert.equal(
    s.getItem('mp_settings'),
    `{"language":"en","theme":"light","provider":"Custom","providers":{"z.AI":${zai},"Mine":{"name":"Mine"},${rest}},"mine":1,` +
      '"hotkey":"Ctrl+Shift+Alt+K","mouseHotkey":"","startWithWindows":false,"startHidden":true,' +
      '"closeOnClickOutside":true,"historyRetention":"never"}',
  );
});
