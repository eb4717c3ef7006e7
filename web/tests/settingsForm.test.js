import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPageState } from '../src/lib/pageState.js';
import { chooseModel, providerFields, saveSettings, testFailureText, workingCopy } from '../src/lib/settingsForm.js';
import { providerEntry, modelsOf, defaultsOf } from '../src/lib/providers.js';
import { get, memoryStorage, quietLog } from './helpers.js';

const PREFIX = 'kelvo-protected:v1:test:';
const seal = (t) => PREFIX + Buffer.from(t).toString('base64');

// A shell whose protect_secret can be made to fail; unprotect fails on "bad" forms.
function shell() {
  const s = { protectFails: false, calls: [] };
  s.invoke = async (cmd, args) => {
    s.calls.push(cmd);
    if (cmd === 'protect_secret') {
      if (s.protectFails) throw 'secret service unavailable';
      return seal(args.text);
    }
    if (cmd === 'unprotect_secret') {
      if (args.text.includes('bad')) throw 'cannot open';
      return Buffer.from(args.text.slice(PREFIX.length), 'base64').toString();
    }
    return null;
  };
  return s;
}

async function page(stored) {
  const storage = memoryStorage({ mp_settings: JSON.stringify(stored) });
  const sh = shell();
  const state = await createPageState({ storage, invoke: sh.invoke, log: quietLog });
  await state.settingsWritten();
  const autostart = { on: null, fail: false, enable: async () => { if (autostart.fail) throw 'denied'; autostart.on = true; }, disable: async () => { if (autostart.fail) throw 'denied'; autostart.on = false; } };
  const save = (working) =>
    saveSettings({ state, working, dark: true, language: 'en', autostart, log: quietLog, say: (k) => `<${k}>` });
  const storedKey = (name) => JSON.parse(storage.getItem('mp_settings')).providers[name].apiKey;
  return { state, sh, save, storedKey, autostart, storage };
}

test('Save stores the working copy and switches launch at login every time', async () => {
  const p = await page({ provider: 'DeepSeek', hotkey: 'Ctrl+Shift+Alt+K' });
  const w = { ...workingCopy(get(p.state.settings)), provider: 'OpenAI', apiKey: 'sk-1', apiUrl: 'http://127.0.0.1:9/v1', model: 'gpt-4o', hotkey: 'Ctrl+J', mouseHotkey: 'Alt+MiddleClick', startWithWindows: true, startHidden: false, closeOnClickOutside: false };
  assert.deepEqual(await p.save(w), []);
  const s = get(p.state.settings);
  assert.equal(s.provider, 'OpenAI');
  assert.deepEqual(s.providers.OpenAI, { name: 'OpenAI', apiUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-1', model: 'gpt-4o' });
  assert.deepEqual(
    [s.hotkey, s.mouseHotkey, s.startWithWindows, s.startHidden, s.closeOnClickOutside, s.theme, s.language],
    ['Ctrl+J', 'Alt+MiddleClick', true, false, false, 'dark', 'en'],
  );
  assert.equal(p.storedKey('OpenAI'), seal('sk-1'));
  assert.equal(p.autostart.on, true);
  assert.deepEqual(await p.save({ ...w, startWithWindows: false }), []);
  assert.equal(p.autostart.on, false);
  p.autostart.on = null;
  assert.deepEqual(await p.save({ ...w, startWithWindows: false }), []);
  assert.equal(p.autostart.on, false, 'disabled again although nothing changed');
});

test('a failed autostart is reported and the settings stay stored', async () => {
  const p = await page({});
  p.autostart.fail = true;
  const w = { ...workingCopy(get(p.state.settings)), hotkey: 'Ctrl+Q' };
  assert.deepEqual(await p.save(w), ['<autostartError>']);
  assert.equal(JSON.parse(p.storage.getItem('mp_settings')).hotkey, 'Ctrl+Q');
});

test('Save says what was not kept: a write the storage refused, a full disk of the data folder', async (t) => {
  const cases = [
    ['the storage refuses the write', { refuse: true, room: true }, ['<notStored>']],
    ['the disk is full', { refuse: false, room: false }, ['<diskFull>']],
    ['both: the refusal is what the user can mend here', { refuse: true, room: false }, ['<notStored>']],
    ['neither', { refuse: false, room: true }, []],
  ];
  for (const [name, { refuse, room }, problems] of cases) {
    await t.test(name, async () => {
      const p = await page({});
      const invoke = p.sh.invoke;
      p.sh.invoke = async (cmd, args) => (cmd === 'check_storage' ? room : invoke(cmd, args));
      const state = await createPageState({ storage: p.storage, invoke: (c, a) => p.sh.invoke(c, a), log: quietLog });
      await state.settingsWritten();
      if (refuse) {
        p.storage.setItem = () => {
          throw new DOMException('quota', 'QuotaExceededError');
        };
      }
      const w = { ...workingCopy(get(state.settings)), hotkey: 'Ctrl+Q' };
      const got = await saveSettings({ state, working: w, dark: true, language: 'en', autostart: p.autostart, log: quietLog, say: (k) => `<${k}>` });
      assert.deepEqual(got, problems);
    });
  }
});

test('a key that cannot be protected keeps the previous stored key and is reported', async () => {
  const p = await page({ provider: 'DeepSeek', providers: { DeepSeek: { name: 'DeepSeek', apiKey: seal('old-key'), apiUrl: 'u', model: 'm' } } });
  p.sh.protectFails = true;
  const w = { ...workingCopy(get(p.state.settings)), apiKey: 'new-key', keyEdited: true };
  assert.deepEqual(await p.save(w), ['<keyNotProtected>']);
  assert.equal(p.storedKey('DeepSeek'), seal('old-key'));
  // A later Save that protects works again.
  p.sh.protectFails = false;
  assert.deepEqual(await p.save(w), []);
  assert.equal(p.storedKey('DeepSeek'), seal('new-key'));
});

test('a key that cannot be protected, with no earlier key, is reported as not stored', async () => {
  const p = await page({ provider: 'DeepSeek', providers: { DeepSeek: { name: 'DeepSeek', apiKey: '', apiUrl: 'u', model: 'm' } } });
  p.sh.protectFails = true;
  const w = { ...workingCopy(get(p.state.settings)), apiKey: 'new-key', keyEdited: true };
  assert.deepEqual(await p.save(w), ['<keyNotStored>']);
  assert.equal(p.storedKey('DeepSeek'), '');
  assert.equal(get(p.state.settings).providers.DeepSeek.apiKey, 'new-key', 'usable until the program ends');
});

test('clearing a key whose stored form cannot be opened stores ""', async () => {
  const bad = PREFIX + 'bad';
  const p = await page({ provider: 'DeepSeek', providers: { DeepSeek: { name: 'DeepSeek', apiKey: bad, apiUrl: 'u', model: 'm' } } });
  const w = workingCopy(get(p.state.settings));
  assert.equal(w.apiKey, '');
  // Saving without touching the field keeps the form that could not be read.
  await p.save(w);
  assert.equal(p.storedKey('DeepSeek'), bad);
  // Emptying the field and saving clears it.
  await p.save({ ...w, keyEdited: true });
  assert.equal(p.storedKey('DeepSeek'), '');
});

test('model control follows the catalogue', () => {
  const s = { providers: { Claude: { apiKey: 'k', apiUrl: 'u', model: 'my-model' }, OpenAI: { model: 'gpt-4o' }, Custom: { model: 'x' } } };
  assert.deepEqual(providerFields(s, 'Claude'), { apiKey: 'k', apiUrl: 'u', model: 'my-model', custom: true, customText: 'my-model' });
  assert.equal(providerFields(s, 'OpenAI').custom, false);
  assert.equal(providerFields(s, 'Custom').custom, true);
  const w = chooseModel({ model: 'gpt-4o', custom: false }, '__custom__');
  assert.deepEqual([w.model, w.custom, w.customText], ['', true, '']);
  assert.deepEqual(chooseModel(w, 'o3-mini').model, 'o3-mini');
});

test('stored names find only own entries', () => {
  const s = { providers: { DeepSeek: { model: 'deepseek-chat' } } };
  for (const name of ['constructor', 'toString', '__proto__', 'hasOwnProperty']) {
    assert.equal(providerEntry(s, name), null, name);
    assert.deepEqual(modelsOf(name), [], name);
    assert.equal(defaultsOf(name), null, name);
    assert.deepEqual(providerFields(s, name), { apiKey: '', apiUrl: '', model: '', custom: true, customText: '' }, name);
  }
});

test('a stored provider named "__proto__" or "constructor" is edited as its own entry', async () => {
  const p = await page({ provider: 'constructor' });
  p.state.updateProviderField('__proto__', 'model', 'm1');
  p.state.updateProviderField('constructor', 'model', 'm2');
  const s = get(p.state.settings);
  assert.ok(Object.hasOwn(s.providers, '__proto__'));
  assert.equal(Object.getPrototypeOf(s.providers), Object.prototype);
  assert.deepEqual(providerEntry(s, 'constructor'), { model: 'm2' });
  assert.deepEqual(get(p.state.currentProvider), { model: 'm2' });
});

test('test status: the error label and the first 30 units, never half a pair', () => {
  const say = (k) => (k === 'error' ? '✗ Error' : k);
  assert.equal(testFailureText('HTTP 401: {"error":"invalid api key given"}', say), '✗ Error HTTP 401: {"error":"invalid ap');
  assert.equal(testFailureText(new Error('short'), say), '✗ Error short');
  const emoji = 'x'.repeat(29) + '😀tail';
  assert.equal(testFailureText(emoji, say), '✗ Error ' + 'x'.repeat(29));
});
