// The pages' bridge module against a stand-in for the view's message channel.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// Answers each posted message with reply(message) and records the messages.
function fakeShell(reply) {
  const sent = [];
  globalThis.window = {
    webkit: {
      messageHandlers: {
        kelvo: {
          postMessage(text) {
            assert.equal(typeof text, 'string');
            const msg = JSON.parse(text);
            sent.push(msg);
            return Promise.resolve(reply(msg));
          },
        },
      },
    },
  };
  return sent;
}
const ok = (v) => JSON.stringify({ ok: v });
const bridge = () => import('../src/lib/bridge.js');

test('outside the shell: no channel, calls reject with a text, events are quiet', async () => {
  delete globalThis.window;
  const b = await bridge();
  assert.equal(b.inShell(), false);
  await assert.rejects(b.invoke('check_nav'), (e) => typeof e === 'string' && e.includes('check_nav'));
  const stop = await b.listen('navigate', () => {});
  assert.equal(typeof stop, 'function');
  assert.equal(await b.emit('settings-sync', {}), undefined);
});

test('invoke sends the command with its arguments and answers with the value or the error text', async () => {
  const sent = fakeShell((m) =>
    m.cmd === 'fails' ? JSON.stringify({ err: 'Command fails not found' }) : ok({ echoed: m.args }));
  const b = await bridge();
  assert.equal(b.inShell(), true);
  assert.deepEqual(await b.invoke('call_ai', { request: { provider: 'Ollama' } }), {
    echoed: { request: { provider: 'Ollama' } },
  });
  assert.deepEqual(await b.invoke('check_nav'), { echoed: {} });
  await assert.rejects(b.invoke('fails'), (e) => e === 'Command fails not found');
  assert.deepEqual(sent[1], { cmd: 'check_nav', args: {} });

  // A null value and a channel that itself fails.
  fakeShell(() => ok(null));
  assert.equal(await b.invoke('restore_clipboard'), null);
  window.webkit.messageHandlers.kelvo.postMessage = () => Promise.reject(new Error('view gone'));
  await assert.rejects(b.invoke('check_nav'), (e) => e === 'view gone');
});

test('listen registers an event once per name and unregisters with the last handler', async () => {
  const sent = fakeShell(() => ok(null));
  const b = await bridge();
  const got = [];
  const stopA = await b.listen('navigate', (e) => got.push(['a', e]));
  const stopB = await b.listen('navigate', (e) => {
    got.push(['b', e]);
    throw new Error('a failing handler stops no other');
  });
  const stopC = await b.listen('trigger-shortcut', (e) => got.push(['c', e]));
  assert.deepEqual(sent.map((m) => [m.cmd, m.args.event]), [
    ['event:listen', 'navigate'],
    ['event:listen', 'trigger-shortcut'],
  ]);

  const quiet = console.error;
  console.error = () => {};
  try {
    window.__kelvo_bridge__.dispatch('navigate', 'settings');
    window.__kelvo_bridge__.dispatch('trigger-shortcut', null);
    window.__kelvo_bridge__.dispatch('nobody-listens', 1);
  } finally {
    console.error = quiet;
  }
  assert.deepEqual(got, [
    ['a', { event: 'navigate', payload: 'settings' }],
    ['b', { event: 'navigate', payload: 'settings' }],
    ['c', { event: 'trigger-shortcut', payload: null }],
  ]);

  stopA();
  stopA();
  assert.equal(sent.length, 2, 'one handler of navigate is left');
  stopB();
  stopC();
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(sent.slice(2).map((m) => [m.cmd, m.args.event]), [
    ['event:unlisten', 'navigate'],
    ['event:unlisten', 'trigger-shortcut'],
  ]);
  got.length = 0;
  window.__kelvo_bridge__.dispatch('navigate', 'builder');
  assert.deepEqual(got, []);
});

test('a refused listen rejects and leaves nothing behind', async () => {
  let refuse = true;
  const sent = fakeShell(() => (refuse ? JSON.stringify({ err: 'Command event:listen not allowed' }) : ok(null)));
  const b = await bridge();
  await assert.rejects(b.listen('request-sync', () => {}), (e) => e === 'Command event:listen not allowed');
  refuse = false;
  await b.listen('request-sync', () => {});
  assert.deepEqual(sent.map((m) => m.cmd), ['event:listen', 'event:listen']);
});

test('listens started together wait for the one registration and share its outcome', async () => {
  const answers = [];
  const sent = fakeShell(() => new Promise((resolve) => answers.push(resolve)));
  const b = await bridge();
  const settled = [];
  const track = (name, p) => p.then(() => settled.push(name), () => settled.push(name));
  for (const [reply, expect] of [
    [JSON.stringify({ err: 'Command event:listen not allowed' }), 'rejected'],
    [ok(null), 'resolved'],
  ]) {
    settled.length = 0;
    const first = b.listen('tabs-sync-together', () => {});
    const second = b.listen('tabs-sync-together', () => {});
    track('first', first);
    track('second', second);
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(settled, [], 'neither settles before the shell answers');
    answers.shift()(reply);
    const results = await Promise.allSettled([first, second]);
    assert.deepEqual(results.map((r) => (r.status === 'fulfilled' ? 'resolved' : 'rejected')), [expect, expect]);
  }
  // One registration each round: a refused one leaves nothing behind.
  assert.deepEqual(sent.map((m) => m.cmd), ['event:listen', 'event:listen']);
});

test('emit and the window and launch-at-login operations use the shell operation names', async () => {
  const sent = fakeShell((m) => ok(m.cmd === 'autostart:is_enabled' ? true : null));
  const b = await bridge();
  await b.emit('settings-sync', { theme: 'dark' });
  await b.emit('request-sync');
  await b.emitTo('overlay', 'tabs-sync', []);
  await b.hideWindow();
  await b.centerWindow();
  await b.setWindowSize(420, 300);
  assert.equal(await b.autostart.isEnabled(), true);
  await b.autostart.enable();
  await b.autostart.disable();
  assert.deepEqual(sent, [
    { cmd: 'event:emit', args: { event: 'settings-sync', payload: { theme: 'dark' } } },
    { cmd: 'event:emit', args: { event: 'request-sync', payload: null } },
    { cmd: 'event:emit_to', args: { target: 'overlay', event: 'tabs-sync', payload: [] } },
    { cmd: 'window:hide', args: {} },
    { cmd: 'window:center', args: {} },
    { cmd: 'window:set_size', args: { width: 420, height: 300 } },
    { cmd: 'autostart:is_enabled', args: {} },
    { cmd: 'autostart:enable', args: {} },
    { cmd: 'autostart:disable', args: {} },
  ]);
});
