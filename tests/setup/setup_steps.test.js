// The set-up scripts run against stand-ins for apt, sudo, dpkg-query, node and
// npm on a PATH of their own, as a user with sudo rights: what they ask apt
// for, what the fetched Node.js runs npm with, and that every failing step
// ends with one line that says what failed and how to try again.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const REAL_TOOLS = ['bash', 'dirname', 'grep', 'uname', 'mktemp', 'rm', 'tar', 'gzip', 'mkdir', 'mv', 'cmp', 'cp', 'cat', 'env'];

// Each stand-in writes one line per call to $STUB_LOG and fails when $STUB_FAIL names its step.
const STUBS = {
  'dpkg-query': `for p in $STUB_INSTALLED; do
      if [ "$p" = all ] || [ "$p" = "\${!#}" ]; then printf 'install ok installed'; exit 0; fi; done; exit 1`,
  id: `[ "$1" = -u ] && { echo 1000; exit 0; }; exec "$STUB_BIN/id-real" "$@"`,
  sudo: `echo "sudo $*" >>"$STUB_LOG"; exec "$@"`,
  'apt-get': `echo "apt-get $*" >>"$STUB_LOG"
    step=install; for a in "$@"; do [ "$a" = update ] && step=update; done
    case " $STUB_FAIL " in *" apt-$step "*) echo "E: stand-in apt-get $step failed" >&2; exit 100 ;; esac
    for a in "$@"; do [ "$a" = npm ] && cp "$STUB_DIR/npm.stub" "$STUB_BIN/npm"; done; exit 0`,
  // The system's Node.js: one that does not fit the pages' tools.
  node: `[ "$1" = --version ] && { echo v18.20.4; exit 0; }; exit 1`,
};
const NPM = `echo "npm $1 node=$(command -v node) NODE_OPTIONS=\${NODE_OPTIONS:-}" >>"$STUB_LOG"
  case "$1" in
    pack) case " $STUB_FAIL " in *" pack "*) echo "npm error network stand-in" >&2; exit 1 ;; esac
          spec="\${!#}"; cp "$STUB_DIR/$spec.tgz" "./\${spec%@*}-\${spec#*@}.tgz" ;;
    ci) case " $STUB_FAIL " in *" ci "*) echo "npm error stand-in ci" >&2; exit 1 ;; esac
        mkdir -p node_modules ;;
  esac`;

let scratch;
let arch;
before(() => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-setup-'));
  arch = { x86_64: 'x64', aarch64: 'arm64' }[os.machine()];
  // The registry's Node.js package: bin/node that runs, or one that does not.
  for (const [name, code] of [['runs', 0], ['broken', 1]]) {
    const pkg = path.join(scratch, `pkg-${name}`, 'package', 'bin');
    fs.mkdirSync(pkg, { recursive: true });
    fs.writeFileSync(path.join(pkg, 'node'), `#!/bin/bash\nexit ${code}\n`, { mode: 0o755 });
    execFileSync('tar', ['-czf', path.join(scratch, `node-linux-${arch}@${name}.tgz`), '-C', path.dirname(path.dirname(pkg)), 'package']);
  }
});
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// A copy of the scripts and the lock, a PATH of stand-ins; runs setup.sh with args.
async function setUp(args, { fail = [], installed = [], npm = true, sudo = true, fetched = 'runs' } = {}) {
  const dir = fs.mkdtempSync(path.join(scratch, 'run-'));
  const co = path.join(dir, 'checkout');
  fs.mkdirSync(path.join(co, 'scripts'), { recursive: true });
  fs.mkdirSync(path.join(co, 'web'));
  for (const f of ['setup.sh', 'setup-web.sh', 'common.sh']) fs.copyFileSync(path.join(top, 'scripts', f), path.join(co, 'scripts', f));
  fs.writeFileSync(path.join(co, 'web', 'package-lock.json'), '{}\n');
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  for (const tool of REAL_TOOLS) {
    const real = execFileSync('bash', ['-c', `command -v ${tool}`], { encoding: 'utf8' }).trim();
    fs.symlinkSync(real, path.join(bin, tool));
  }
  fs.symlinkSync(execFileSync('bash', ['-c', 'command -v id'], { encoding: 'utf8' }).trim(), path.join(bin, 'id-real'));
  const stubs = { ...STUBS };
  if (!sudo) delete stubs.sudo;
  for (const [name, body] of Object.entries(stubs)) fs.writeFileSync(path.join(bin, name), `#!/bin/bash\n${body}\n`, { mode: 0o755, flag: 'wx' });
  fs.writeFileSync(path.join(dir, 'npm.stub'), `#!/bin/bash\n${NPM}\n`, { mode: 0o755 });
  if (npm) fs.copyFileSync(path.join(dir, 'npm.stub'), path.join(bin, 'npm'));
  fs.copyFileSync(path.join(scratch, `node-linux-${arch}@${fetched}.tgz`), path.join(dir, `node-linux-${arch}@22.24.0.tgz`));
  const log = path.join(dir, 'log');
  fs.writeFileSync(log, '');
  const child = spawn(path.join(bin, 'bash'), [path.join(co, 'scripts', 'setup.sh'), ...args], {
    env: {
      PATH: bin, HOME: dir, TMPDIR: dir, STUB_LOG: log, STUB_DIR: dir, STUB_BIN: bin,
      STUB_FAIL: fail.join(' '), STUB_INSTALLED: installed.join(' '),
    },
  });
  const r = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { r.stdout += d; });
  child.stderr.on('data', (d) => { r.stderr += d; });
  r.status = await new Promise((resolve) => child.on('close', (code) => resolve(code)));
  const calls = fs.readFileSync(log, 'utf8').trim().split('\n').filter(Boolean);
  return { ...r, calls, co };
}

const installCall = (calls) => calls.find((c) => /^apt-get .* install /.test(c));
const asked = (calls) => installCall(calls).replace(/^.* install -y -q --no-install-recommends /, '').split(' ');

describe('the packages the set-up asks apt for', { concurrency: true }, () => {
  const eyes = ['librsvg2-common', 'fonts-noto-color-emoji', 'fonts-wqy-microhei'];
  it('installs, for running, the SVG loader, the emoji and CJK fonts and the authorities, with Debian\'s npm, all without recommends, through sudo', async () => {
    const r = await setUp(['--run'], { npm: false });
    assert.equal(r.status, 0, r.stderr);
    assert.match(installCall(r.calls), /^apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends /);
    assert.equal(r.calls.filter((c) => /^apt-get .* install /.test(c)).length, 1, r.calls.join('\n'));
    assert.ok(r.calls.includes(`sudo ${installCall(r.calls)}`), r.calls.join('\n'));
    const run = asked(r.calls);
    for (const p of [...eyes, 'ca-certificates', 'nodejs', 'npm', 'libgtk-3-dev']) assert.ok(run.includes(p), `${p} in ${run}`);
    for (const p of ['xvfb', 'chromium', 'uidmap']) assert.ok(!run.includes(p), `${p} is for the tests only`);
  });

  it('installs for the tests all of that and the test tools, and asks only for what is missing', async () => {
    const run = asked((await setUp(['--run'], { npm: false })).calls);
    const all = await setUp([], { installed: ['librsvg2-common'] });
    assert.equal(all.status, 0, all.stderr);
    const test = asked(all.calls);
    for (const p of run.filter((p) => !['librsvg2-common', 'nodejs', 'npm'].includes(p))) assert.ok(test.includes(p), `${p} in the test set`);
    for (const p of ['xvfb', 'chromium', 'uidmap']) assert.ok(test.includes(p), p);
    assert.ok(!test.includes('librsvg2-common') && !test.includes('npm'), 'installed already');
    assert.equal(new Set(test).size, test.length, 'each package once');
  });

  it('asks apt for nothing when all is there', async () => {
    const r = await setUp(['--run'], { installed: ['all'] });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(r.calls.filter((c) => /^(sudo|apt-get) /.test(c)), []);
  });
});

describe('the Node.js the set-up fetches', () => {
  it('is fetched, and runs npm ci, with the system\'s authorities trusted', async () => {
    const r = await setUp(['--run'], { installed: [] });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.calls.find((c) => c.startsWith('npm pack')), `npm pack node=${path.dirname(r.co)}/bin/node NODE_OPTIONS=--use-openssl-ca`);
    const ci = r.calls.find((c) => c.startsWith('npm ci'));
    assert.ok(ci, r.calls.join('\n'));
    assert.equal(ci, `npm ci node=${r.co}/web/.node/bin/node NODE_OPTIONS=--use-openssl-ca`);
    assert.ok(fs.existsSync(path.join(r.co, 'web/node_modules/.kelvo-lock')));
  });
});

describe('a step that fails', { concurrency: true }, () => {
  // [what fails, options, the closing line]
  const cases = [
    ['apt-get update', { fail: ['apt-update'] }, /^setup: apt-get update failed \(see above\); check the network and the package sources .*, then run bash scripts\/run\.sh again$/],
    ['apt-get install', { fail: ['apt-install'] }, /^setup: apt-get could not install build-essential .* \(see above\); check the network, .*, then run bash scripts\/run\.sh again$/],
    ['no sudo', { sudo: false }, /^setup: installing build-essential .* needs root, and sudo is not installed; install sudo and add yourself to the sudo group, or log in as root, then run bash scripts\/run\.sh again$/],
    ['the Node.js download', { installed: ['all'], fail: ['pack'] }, /^setup: fetching Node\.js 22\.24\.0 \(node-linux-(x64|arm64)\) from the npm registry failed \(see above\); check the network and npm's registry and proxy settings \(npm config list\), then run bash scripts\/run\.sh again$/],
    ['a fetched Node.js that does not run', { installed: ['all'], fetched: 'broken' }, /^setup: the fetched Node\.js 22\.24\.0 does not run here; .*, then run bash scripts\/run\.sh again$/],
    ['npm ci', { installed: ['all'], fail: ['ci'] }, /^setup: npm ci in web\/ failed \(see above\); check the network and npm's registry and proxy settings \(npm config list\), then run bash scripts\/run\.sh again$/],
  ];
  for (const [what, options, line] of cases) {
    it(`ends with one line on what failed: ${what}`, async () => {
      const r = await setUp(['--run'], options);
      assert.notEqual(r.status, 0);
      const lines = r.stderr.trim().split('\n');
      assert.match(lines.at(-1), line, r.stderr);
      assert.equal(lines.filter((l) => l.startsWith('setup: ') && l.includes(' again')).length, 1, r.stderr);
    });
  }

  it('names the test command for the test set-up', async () => {
    const r = await setUp([], { installed: ['all'], fail: ['ci'] });
    assert.match(r.stderr.trim().split('\n').at(-1), /, then run bash scripts\/test\.sh again$/);
  });
});
