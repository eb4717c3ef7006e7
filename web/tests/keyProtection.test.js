import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createKeyVault, isProtected } from '../src/lib/keyProtection.js';
import { createSettingsState } from '../src/lib/settings.js';
import { get, memoryStorage } from './helpers.js';

const PREFIX = 'kelvo-protected:v1:test:';
const wrap = (plain) => PREFIX + Buffer.from(plain, 'utf8').toString('base64');

// Stands in for the native protect_secret / unprotect_secret commands.
function fakeShell({ protect = 'ok', unprotect = 'ok', delayFor = () => 0 } = {}) {
  const calls = [];
  const invoke = async (command, args) => {
    calls.push(command);
    await new Promise((r) => setTimeout(r, delayFor(args.text)));
    if (command === 'protect_secret') {
      if (protect === 'fail') throw 'Failed to protect: no key store';
      if (protect === 'plain') return args.text;
      return wrap(args.text);
    }
    if (command === 'unprotect_secret') {
      if (unprotect === 'fail' || !args.text.startsWith(PREFIX)) throw 'Failed to unprotect';
      return Buffer.from(args.text.slice(PREFIX.length), 'base64').toString('utf8');
    }
    throw `unknown command ${command}`;
  };
  return { invoke, calls };
}

// Storage that remembers every text written under mp_settings.
function spyStorage(settings) {
  const s = memoryStorage(settings === undefined ? {} : { mp_settings: JSON.stringify(settings) });
  const writes = [];
  const set = s.setItem;
  s.setItem = (k, v) => {
    if (k === 'mp_settings') writes.push(v);
    set(k, v);
  };
  return { s, writes };
}

function logSpy() {
  const lines = [];
  return { lines, error: (...a) => lines.push(a.map(String).join(' ')), warn() {}, info() {} };
}

async function load(storage, shell, log = logSpy()) {
  const vault = createKeyVault({ invoke: shell ? shell.invoke : null, log });
  const st = await createSettingsState({ storage, vault });
  await st.settingsWritten();
  return st;
}

const withKey = (provider, apiKey) => ({ providers: { [provider]: { name: provider, apiKey } } });
const storedKey = (s, p) => JSON.parse(s.getItem('mp_settings')).providers[p].apiKey;

test('a plain key found at load is stored protected and reads back the same', async () => {
  const { s, writes } = spyStorage(withKey('OpenAI', 'sk-plain-1'));
  const shell = fakeShell();
  const st = await load(s, shell);
  assert.equal(get(st.settings).providers.OpenAI.apiKey, 'sk-plain-1');
  assert.equal(storedKey(s, 'OpenAI'), wrap('sk-plain-1'));
  assert.ok(writes.every((w) => !w.includes('sk-plain-1')));
  const again = await load(s, fakeShell());
  assert.equal(get(again.settings).providers.OpenAI.apiKey, 'sk-plain-1');
});

test('saving key A then key B stores B, and neither in the clear', async () => {
  const { s, writes } = spyStorage();
  // A's protection takes longer than B's: the writes must still land in order.
  const shell = fakeShell({ delayFor: (text) => (text === 'sk-A' ? 30 : 0) });
  const st = await load(s, shell);
  st.updateProviderField('DeepSeek', 'apiKey', 'sk-A');
  st.updateProviderField('DeepSeek', 'apiKey', 'sk-B');
  st.setTheme('light');
  await st.settingsWritten();
  assert.equal(storedKey(s, 'DeepSeek'), wrap('sk-B'));
  assert.equal(JSON.parse(s.getItem('mp_settings')).theme, 'light');
  assert.ok(writes.every((w) => !w.includes('sk-A') && !w.includes('sk-B')));
  assert.equal(get(st.settings).providers.DeepSeek.apiKey, 'sk-B');
});

test('a failed protection never writes the key', async (t) => {
  const cases = [
    ['protection fails', { protect: 'fail' }],
    ['protection gives back plain text', { protect: 'plain' }],
  ];
  for (const [name, opts] of cases) {
    await t.test(`${name}: plain key at load`, async () => {
      const { s, writes } = spyStorage(withKey('Claude', 'sk-at-load'));
      const log = logSpy();
      const st = await load(s, fakeShell(opts), log);
      assert.equal(get(st.settings).providers.Claude.apiKey, 'sk-at-load', 'usable in memory');
      assert.equal(storedKey(s, 'Claude'), '');
      assert.ok(writes.length > 0 && writes.every((w) => !w.includes('sk-at-load')));
      assert.ok(log.lines.length > 0 && log.lines.every((l) => !l.includes('sk-at-load')));
    });
    await t.test(`${name}: key typed later`, async () => {
      const { s, writes } = spyStorage();
      const st = await load(s, fakeShell(opts));
      st.updateProviderField('OpenAI', 'apiKey', 'sk-typed');
      await st.settingsWritten();
      assert.equal(storedKey(s, 'OpenAI'), '');
      assert.ok(writes.every((w) => !w.includes('sk-typed')));
    });
  }
});

test('a stored key that cannot be read is kept until a new key is typed', async () => {
  const blob = wrap('sk-old');
  const { s } = spyStorage(withKey('OpenAI', blob));
  const st = await load(s, fakeShell({ unprotect: 'fail' }));
  assert.equal(get(st.settings).providers.OpenAI.apiKey, '');
  assert.equal(storedKey(s, 'OpenAI'), blob);
  st.setTheme('light');
  assert.equal(storedKey(s, 'OpenAI'), blob);
  st.updateProviderField('OpenAI', 'apiKey', 'sk-new');
  await st.settingsWritten();
  assert.equal(storedKey(s, 'OpenAI'), wrap('sk-new'));
});

test('known keys are not protected again', async () => {
  const { s } = spyStorage(withKey('OpenAI', wrap('sk-known')));
  const shell = fakeShell();
  const st = await load(s, shell);
  assert.deepEqual(shell.calls, ['unprotect_secret']);
  st.setTheme('light');
  st.updateProviderField('Claude', 'apiKey', 'sk-known');
  await st.settingsWritten();
  assert.deepEqual(shell.calls, ['unprotect_secret']);
  assert.equal(storedKey(s, 'Claude'), wrap('sk-known'));
});

test('empty keys stay empty without a protection call', async () => {
  const { s } = spyStorage();
  const shell = fakeShell();
  const st = await load(s, shell);
  st.setProvider('Claude');
  await st.settingsWritten();
  assert.deepEqual(shell.calls, []);
  for (const p of Object.values(JSON.parse(s.getItem('mp_settings')).providers)) assert.equal(p.apiKey, '');
});

test('outside the shell keys live in memory only', async () => {
  const { s, writes } = spyStorage(withKey('OpenAI', 'sk-browser'));
  const st = await load(s, null);
  assert.equal(get(st.settings).providers.OpenAI.apiKey, 'sk-browser');
  st.updateProviderField('Claude', 'apiKey', 'sk-other');
  await st.settingsWritten();
  assert.equal(storedKey(s, 'OpenAI'), '');
  assert.equal(storedKey(s, 'Claude'), '');
  assert.ok(writes.every((w) => !w.includes('sk-browser') && !w.includes('sk-other')));
});

test('the protected form is told apart from a plain key', () => {
  const cases = [
    ['kelvo-protected:v1:linux-aes:QUJD', true],
    ['sk-kelvo-protected:', false],
    ['', false],
    [undefined, false],
  ];
  for (const [value, want] of cases) assert.equal(isProtected(value), want, String(value));
});
