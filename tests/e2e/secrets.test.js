// API keys protected through the real program's bridge: under a real secret
// service (gnome-keyring on a private session bus), when that service is
// locked or gone after keys were protected with it, and with no service at all.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Desktop, Page, Proc, startKelvo, waitFor, writeBusConfig } from './harness.js';
import { createKeyVault } from '../../web/src/lib/keyProtection.js';

const PASSWORD = 'e2e-login-password';
const SERVICE = /^kelvo-protected:v1:secret-service:[A-Za-z0-9+/=]+$/;
const FILE = /^kelvo-protected:v1:file:[A-Za-z0-9+/=]+$/;

const keyFile = (desktop) => path.join(desktop.home, '.local/share/com.kelvo.app/secrets/protection.key');
const modeOf = (p) => fs.statSync(p).mode & 0o777;

// A session bus of the test's own (dbus-run-session) on which nothing is
// started by activation: the secret service runs only while a test runs it.
class SessionBus {
  static async start(desktop) {
    const bus = new SessionBus();
    const conf = writeBusConfig(desktop);
    // The session lasts as long as its one child, a cat reading our pipe.
    bus.proc = new Proc('dbus-run-session', ['--config-file', conf, '--', 'sh', '-c',
      'echo "$$ $DBUS_SESSION_BUS_ADDRESS"; exec cat'], { stdio: ['pipe', 'pipe', 'pipe'], env: desktop.env });
    desktop.procs.push(bus); // ended through its child, which ends the daemon too
    const line = await waitFor('the session bus', () => /^(\d+) (\S+)\n/.exec(bus.proc.out));
    bus.childPid = Number(line[1]);
    bus.address = line[2];
    bus.env = { ...desktop.env, DBUS_SESSION_BUS_ADDRESS: bus.address };
    bus.desktop = desktop;
    return bus;
  }
  hasOwner(name) {
    return /true/.test(execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus',
      '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', name],
    { env: this.env, encoding: 'utf8' }));
  }
  // dbus-run-session ends its daemon once its child has ended; ended itself
  // it would leave both running.
  async stop() {
    if (this.proc.exitInfo) return;
    if (this.childPid) {
      try {
        process.kill(this.childPid, 'SIGTERM');
      } catch {}
    }
    this.proc.child.stdin.end();
    if (!(await this.proc.waitExit(10000))) await this.proc.stop();
  }
}

// gnome-keyring's secret service on that bus, its keyrings in the desktop's
// home; with `unlock` it is given the login password, as at a desktop login.
class Keyring {
  static async start(bus, { unlock }) {
    const k = new Keyring();
    k.bus = bus;
    k.proc = new Proc('gnome-keyring-daemon', ['--foreground', '--components=secrets', ...(unlock ? ['--unlock'] : [])],
      { stdio: [unlock ? 'pipe' : 'ignore', 'pipe', 'pipe'], env: bus.env });
    bus.desktop.procs.push(k.proc);
    if (unlock) k.proc.child.stdin.end(PASSWORD);
    await waitFor('the secret service', () => bus.hasOwner('org.freedesktop.secrets'));
    return k;
  }
  // Locks the login keyring, as the user can at any time.
  lock() {
    execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path',
      '/org/freedesktop/secrets', '--method', 'org.freedesktop.Secret.Service.Lock',
      "['/org/freedesktop/secrets/collection/login']"], { env: this.bus.env });
  }
  tool(...args) {
    return execFileSync('secret-tool', args, { env: this.bus.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  }
  // Kelvo's key material as the keyring holds it.
  kelvoKey() {
    return Buffer.from(this.tool('lookup', 'app', 'com.kelvo.app'), 'base64');
  }
  // Every item the keyring holds for Kelvo, locked ones too.
  kelvoItems() {
    return [...this.tool('search', '--all', 'app', 'com.kelvo.app').matchAll(/^\[\/\d+\]$/gm)].length;
  }
  async stop() {
    await this.proc.stop();
    await waitFor('the secret service gone', () => !this.bus.hasOwner('org.freedesktop.secrets'));
  }
}

// Opens a protected text with a key of our own, as Kelvo's format has it:
// AES-256-GCM over base64(nonce | ciphertext | tag), the prefix authenticated.
function openWith(key, blob) {
  const cut = blob.lastIndexOf(':') + 1;
  const bytes = Buffer.from(blob.slice(cut), 'base64');
  const d = crypto.createDecipheriv('aes-256-gcm', key, bytes.subarray(0, 12));
  d.setAAD(Buffer.from(blob.slice(0, cut)));
  d.setAuthTag(bytes.subarray(bytes.length - 16));
  return Buffer.concat([d.update(bytes.subarray(12, bytes.length - 16)), d.final()]).toString('utf8');
}

// One run of the program with its main page open; a start that does not get
// there is ended, so the next one is a first start again. The waits are
// long: other suites may load the machine.
async function runKelvo(desktop, env = {}) {
  const proc = await startKelvo(desktop, { env });
  let main;
  try {
    main = await Page.open(proc.inspectorPort, '/index.html', 60000);
    await waitFor('the main page', async () => (await main.eval('document.readyState')) === 'complete', 30000);
  } catch (err) {
    main?.close();
    await proc.stop();
    throw new Error(`${err.message}; the program: ${JSON.stringify(proc.exitInfo)} ${proc.err}`);
  }
  return {
    proc,
    main,
    protect: (text) => main.call('protect_secret', { text }),
    unprotect: (text) => main.call('unprotect_secret', { text }),
    async stop() {
      main.close();
      await proc.stop();
    },
  };
}

// The pages' key vault, calling the real program the way the bridge module does.
function vaultOver(kelvo) {
  const errors = [];
  const invoke = async (cmd, args) => {
    const r = await kelvo.main.call(cmd, args);
    if ('err' in r) throw r.err;
    return r.ok;
  };
  return { vault: createKeyVault({ invoke, log: { error: (...a) => errors.push(a.join(' ')) } }), errors };
}

describe('API keys under a running secret service', () => {
  let desktop, bus, keyring, kelvo;
  let blob, keyringKey;
  const restart = async () => {
    await kelvo?.stop();
    kelvo = await runKelvo(desktop, { DBUS_SESSION_BUS_ADDRESS: bus.address });
  };

  before(async () => {
    desktop = await Desktop.start();
    bus = await SessionBus.start(desktop);
    keyring = await Keyring.start(bus, { unlock: true });
  });
  after(async () => {
    await kelvo?.stop();
    await keyring?.proc.stop();
    await bus?.stop();
    await desktop?.stop();
  });

  it('protects with the service, its key material in the keyring and no key file', async () => {
    await restart();
    blob = (await kelvo.protect('sk-live-123')).ok;
    assert.match(blob ?? '', SERVICE);
    assert.deepEqual(await kelvo.unprotect(blob), { ok: 'sk-live-123' });
    keyringKey = keyring.kelvoKey();
    assert.equal(keyringKey.length, 32);
    assert.equal(openWith(keyringKey, blob), 'sk-live-123', 'the keyring holds the key it was protected with');
    assert.equal(keyring.kelvoItems(), 1);
    assert.equal(fs.existsSync(path.dirname(keyFile(desktop))), false, 'no key file');
  });

  it('opens it again after a restart, under the same one key', async () => {
    await restart();
    assert.deepEqual(await kelvo.unprotect(blob), { ok: 'sk-live-123' });
    const second = (await kelvo.protect('sk-other')).ok;
    assert.equal(openWith(keyringKey, second), 'sk-other');
    assert.equal(keyring.kelvoItems(), 1);
    assert.equal(fs.existsSync(path.dirname(keyFile(desktop))), false, 'no key file');
  });

  it('locked: the key reads as an error and is kept, a new key goes to the file, the keyring is left alone', async () => {
    keyring.lock();
    await restart();
    const r = await kelvo.unprotect(blob);
    assert.match(r.err ?? '', /keyring .*is locked/, JSON.stringify(r));

    // The pages: the key reads as empty and its stored form stays as it was
    // until the user types a new one, which is stored protected.
    const { vault, errors } = vaultOver(kelvo);
    const settings = { providers: { DeepSeek: { apiKey: blob }, Claude: { apiKey: '' } } };
    await vault.readKeys(settings);
    assert.equal(settings.providers.DeepSeek.apiKey, '');
    assert.match(errors.join('\n'), /Failed to unprotect API key: .*locked/);
    assert.equal((await vault.storedForm(settings)).providers.DeepSeek.apiKey, blob, 'the stored blob kept');
    settings.providers.DeepSeek.apiKey = 'sk-typed-anew';
    const typed = (await vault.storedForm(settings)).providers.DeepSeek.apiKey;
    assert.match(typed, FILE);
    assert.deepEqual(await kelvo.unprotect(typed), { ok: 'sk-typed-anew' });
    assert.equal(modeOf(keyFile(desktop)), 0o600);

    // Unlocked again (a new login): the same one key, which opens the old
    // blob; the file-protected key opens too.
    await keyring.stop();
    keyring = await Keyring.start(bus, { unlock: true });
    assert.deepEqual(keyring.kelvoKey(), keyringKey, 'nothing written over the key');
    assert.equal(keyring.kelvoItems(), 1);
    await restart();
    assert.deepEqual(await kelvo.unprotect(blob), { ok: 'sk-live-123' });
    assert.deepEqual(await kelvo.unprotect(typed), { ok: 'sk-typed-anew' });
  });

  it('gone: the key reads as an error, a new key goes to the file, the keyring is left alone', async () => {
    const fileKey = fs.existsSync(keyFile(desktop)) ? fs.readFileSync(keyFile(desktop)) : null;
    await kelvo.stop();
    await keyring.stop();
    await restart();
    const r = await kelvo.unprotect(blob);
    assert.match(r.err ?? '', /no secret service answers/, JSON.stringify(r));
    const fresh = (await kelvo.protect('sk-while-gone')).ok;
    assert.match(fresh ?? '', FILE);
    if (fileKey) assert.deepEqual(fs.readFileSync(keyFile(desktop)), fileKey, 'the file key is reused');

    keyring = await Keyring.start(bus, { unlock: true });
    assert.deepEqual(keyring.kelvoKey(), keyringKey, 'nothing written over the key');
    assert.equal(keyring.kelvoItems(), 1);
    await restart();
    assert.deepEqual(await kelvo.unprotect(blob), { ok: 'sk-live-123' });
    assert.deepEqual(await kelvo.unprotect(fresh), { ok: 'sk-while-gone' });
  });
});

describe('API keys with no secret service', () => {
  const cases = [
    ['no session bus', async () => ({ env: {}, stop() {} })],
    ['a session bus with no secret service on it', async (desktop) => {
      const bus = await SessionBus.start(desktop);
      return { env: { DBUS_SESSION_BUS_ADDRESS: bus.address }, stop: () => bus.stop() };
    }],
    // As after a login that did not give the keyring its password: no
    // keyring is open to take a new key, and none is created (that takes a prompt).
    ['a secret service with no open keyring', async (desktop) => {
      const bus = await SessionBus.start(desktop);
      const keyring = await Keyring.start(bus, { unlock: false });
      return {
        env: { DBUS_SESSION_BUS_ADDRESS: bus.address },
        check: () => assert.equal(keyring.kelvoItems(), 0, 'nothing stored in the service'),
        async stop() {
          await keyring.proc.stop();
          await bus.stop();
        },
      };
    }],
  ];
  for (const [what, session] of cases) {
    it(`protects with a private key file: ${what}`, async () => {
      const desktop = await Desktop.start();
      let bus, kelvo;
      try {
        bus = await session(desktop);
        kelvo = await runKelvo(desktop, bus.env);
        const blob = (await kelvo.protect('sk-file-1')).ok;
        assert.match(blob ?? '', FILE);
        assert.equal(modeOf(path.dirname(keyFile(desktop))), 0o700);
        assert.equal(modeOf(keyFile(desktop)), 0o600);
        openWith(fs.readFileSync(keyFile(desktop)), blob);
        await kelvo.stop();
        kelvo = await runKelvo(desktop, bus.env);
        assert.deepEqual(await kelvo.unprotect(blob), { ok: 'sk-file-1' });
        bus.check?.();
      } finally {
        await kelvo?.stop();
        await bus?.stop();
        await desktop.stop();
      }
    });
  }

  it('refuses a key file that other users can read, and leaves it as it is', async () => {
    const desktop = await Desktop.start();
    let kelvo;
    try {
      kelvo = await runKelvo(desktop);
      const blob = (await kelvo.protect('sk-file-2')).ok;
      assert.match(blob ?? '', FILE);
      await kelvo.stop();
      const key = fs.readFileSync(keyFile(desktop));
      fs.chmodSync(keyFile(desktop), 0o644);
      kelvo = await runKelvo(desktop);
      for (const r of [await kelvo.unprotect(blob), await kelvo.protect('sk-new')])
        assert.match(r.err ?? '', /can be read or changed by other users/, JSON.stringify(r));
      assert.deepEqual(fs.readFileSync(keyFile(desktop)), key);
      assert.equal(modeOf(keyFile(desktop)), 0o644);
    } finally {
      await kelvo?.stop();
      await desktop.stop();
    }
  });
});
