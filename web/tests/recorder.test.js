import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createHotkeyReader,
  createRegistration,
  createTriggersInForce,
  hotkeyFromKey,
  mouseTokenLabel,
  mouseTriggerFromButton,
  triggerParts,
} from '../src/lib/recorder.js';
import { quietLog } from './helpers.js';

const key = (k, mods = '') => ({
  key: k,
  ctrlKey: mods.includes('c'),
  shiftKey: mods.includes('s'),
  altKey: mods.includes('a'),
  metaKey: mods.includes('m'),
});

test('key presses to hotkey texts', async (t) => {
  // [key, modifiers held (c s a m), expected]
  const cases = [
    ['Control', 'c', null],
    ['Shift', 'cs', null],
    ['Alt', 'a', null],
    ['Meta', 'm', null],
    ['Super', 'c', null],
    ['AltGraph', 'c', null],
    ['k', '', null],
    ['Tab', '', null],
    ['Escape', '', null],
    ['k', 'c', 'Ctrl+K'],
    ['k', 'macs', 'Ctrl+Shift+Alt+Super+K'],
    ['K', 'as', 'Shift+Alt+K'],
    [' ', 'c', 'Ctrl+Space'],
    ['!', 'cs', 'Ctrl+Shift+!'],
    ['é', 'a', 'Alt+É'],
    ['F5', 'c', 'Ctrl+F5'],
    ['ArrowUp', 'sa', 'Shift+Alt+ArrowUp'],
    ['Enter', 'm', 'Super+Enter'],
    ['😀', 'c', 'Ctrl+😀'],
  ];
  for (const [k, mods, want] of cases) {
    await t.test(`${JSON.stringify(k)} with "${mods}"`, () => assert.equal(hotkeyFromKey(key(k, mods)), want));
  }
});

test('the Super key as WebKitGTK reports it: "Super", metaKey false', () => {
  const r = createHotkeyReader();
  const ev = (type, k, code, mods = '') => r[type]({ ...key(k, mods), code });
  // [steps, text of the last press]
  assert.equal(ev('keydown', 'Super', 'OSLeft'), null);
  assert.equal(ev('keydown', 'k', 'KeyK'), 'Super+K');
  ev('keyup', 'Super', 'OSLeft');
  assert.equal(ev('keydown', 'k', 'KeyK', 'c'), 'Ctrl+K', 'released');
  ev('keydown', 'Control', 'ControlLeft', 'c');
  assert.equal(ev('keydown', 'Super', 'OSLeft', 'c'), null, 'Ctrl then Super: no key yet');
  assert.equal(ev('keydown', 'j', 'KeyJ', 'c'), 'Ctrl+Super+J');
  r.reset();
  // Alt pressed under Shift comes as "Meta" on the Alt key: no Super.
  assert.equal(ev('keydown', 'Meta', 'AltLeft', 'csm'), null);
  assert.equal(ev('keydown', 'J', 'KeyJ', 'csa'), 'Ctrl+Shift+Alt+J');
});

test('a refused registration goes back to what another page registered', async () => {
  const inForce = createTriggersInForce().hotkey;
  const first = createRegistration({ inForce, fallback: 'Ctrl+J', register: async () => {}, onChange: () => {}, log: quietLog });
  await first.record('Ctrl+L');
  const seen = [];
  const second = createRegistration({
    inForce,
    fallback: 'Ctrl+J',
    register: async () => { throw new Error('taken'); },
    onChange: (c) => seen.push(c),
    log: quietLog,
  });
  assert.equal(second.inForce, 'Ctrl+L');
  await second.record('Ctrl+Q');
  assert.deepEqual(seen, [{ value: 'Ctrl+L', error: 'taken' }]);
});

test('mouse buttons to mouse triggers', async (t) => {
  // [button, modifiers, expected]
  const cases = [
    [0, 'c', null],
    [2, 'c', null],
    [1, '', 'MiddleClick'],
    [1, 'ca', 'Ctrl+Alt+MiddleClick'],
    [3, 'sac', 'Ctrl+Shift+Alt+XButton1'],
    [4, 'm', 'XButton2'],
    [5, '', null],
    ['toString', '', null],
  ];
  for (const [button, mods, want] of cases) {
    await t.test(`button ${button} with "${mods}"`, () => assert.equal(mouseTriggerFromButton({ ...key('', mods), button }), want));
  }
});

test('trigger parts and their labels', () => {
  assert.deepEqual(triggerParts('Ctrl+Shift+Alt+K'), ['Ctrl', 'Shift', 'Alt', 'K']);
  assert.deepEqual(triggerParts(''), []);
  assert.deepEqual(triggerParts(undefined), []);
  assert.deepEqual(
    triggerParts('Ctrl+Alt+XButton1').map(mouseTokenLabel),
    ['Ctrl', 'Alt', 'Back'],
  );
  assert.equal(mouseTokenLabel('MiddleClick'), 'Middle Click');
  assert.equal(mouseTokenLabel('XButton2'), 'Forward');
  assert.equal(mouseTokenLabel('constructor'), 'constructor');
});

function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

test('a refused registration goes back to the text in force', async () => {
  const answers = [];
  const seen = [];
  const r = createRegistration({
    fallback: 'Ctrl+Shift+Alt+K',
    register: () => answers.shift().promise,
    onChange: (c) => seen.push(c),
    log: quietLog,
  });
  const ok = deferred();
  answers.push(ok);
  const first = r.record('Ctrl+J');
  ok.resolve('Ctrl+J');
  await first;
  assert.deepEqual(seen.pop(), { value: 'Ctrl+J', error: '' });

  const refused = deferred();
  answers.push(refused);
  const second = r.record('Ctrl+Q');
  refused.reject("Failed to register 'Ctrl+Q': taken");
  await second;
  assert.deepEqual(seen.pop(), { value: 'Ctrl+J', error: "Failed to register 'Ctrl+Q': taken" });
  assert.equal(r.inForce, 'Ctrl+J');
});

test('only the latest recording changes the recorder', async () => {
  const answers = [deferred(), deferred()];
  const seen = [];
  const queue = [...answers];
  const r = createRegistration({ fallback: 'A', register: () => queue.shift().promise, onChange: (c) => seen.push(c), log: quietLog });
  const one = r.record('Ctrl+1');
  const two = r.record('Ctrl+2');
  answers[0].reject('refused');
  await one;
  assert.deepEqual(seen, [], 'an older refusal does not undo a newer recording');
  answers[1].resolve('Ctrl+2');
  await two;
  assert.deepEqual(seen, [{ value: 'Ctrl+2', error: '' }]);
  assert.equal(r.inForce, 'Ctrl+2');
});
