// The overlay's key map, view by view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keepKeyUp, overlayKeyAction, uniqueKeys } from '../src/lib/overlayKeys.js';

const menu = { view: 'menu', loadingFrom: 'menu', historyOpen: false, highlightedIndex: -1, promptCount: 5, customPromptText: '', feedbackText: '', capturedText: 'x' };
const result = { ...menu, view: 'result', loadingFrom: 'result' };
const at = (ctx, more) => ({ ...ctx, ...more });

const rows = [
  // [name, ctx, key, field, expected]
  // Kept from the toolkit while the window goes away, as every key up is (below).
  ['hidden: Escape does nothing', at(menu, { view: 'hidden' }), 'Escape', null, { action: 'none', prevent: true }],
  ['hidden: an unmapped key does nothing', at(menu, { view: 'hidden' }), 'x', null, { action: 'none', prevent: true }],
  ['settling: a key that would go back', at(result, { settling: true }), 'Backspace', null, { action: 'none', prevent: true }],
  ['settling: a key that is typing', at(result, { settling: true }), 'a', 'refine', { action: 'none', prevent: true }],
  ['menu: Escape closes', menu, 'Escape', null, { action: 'close', prevent: true }],
  ['menu: Escape with the popup closes the popup', at(menu, { historyOpen: true }), 'Escape', null, { action: 'closeHistory', prevent: true }],
  ['loading over menu: Escape with the popup closes the popup', at(menu, { view: 'loading', historyOpen: true }), 'Escape', null, { action: 'closeHistory', prevent: true }],
  ['loading over result: Escape closes even with the popup flag', at(result, { view: 'loading', historyOpen: true }), 'Escape', null, { action: 'close', prevent: true }],
  ['result: Escape with the popup flag closes the overlay', at(result, { historyOpen: true }), 'Escape', null, { action: 'close', prevent: true }],
  ['Escape in an input closes', menu, 'Escape', 'custom', { action: 'close', prevent: true }],
  ['menu: down from none', menu, 'ArrowDown', null, { action: 'highlight', index: 0, prevent: true }],
  ['menu: down from 2', at(menu, { highlightedIndex: 2 }), 'ArrowDown', null, { action: 'highlight', index: 3, prevent: true }],
  ['menu: down from the last wraps', at(menu, { highlightedIndex: 4 }), 'ArrowDown', null, { action: 'highlight', index: 0, prevent: true }],
  ['menu: up from none goes to the last', menu, 'ArrowUp', null, { action: 'highlight', index: 4, prevent: true }],
  ['menu: up from the first wraps', at(menu, { highlightedIndex: 0 }), 'ArrowUp', null, { action: 'highlight', index: 4, prevent: true }],
  ['menu: up from 3', at(menu, { highlightedIndex: 3 }), 'ArrowUp', null, { action: 'highlight', index: 2, prevent: true }],
  ['menu: Enter on the highlight runs it', at(menu, { highlightedIndex: 3 }), 'Enter', null, { action: 'run', index: 3, prevent: true }],
  ['menu: Enter with nothing highlighted', menu, 'Enter', null, { action: 'none', prevent: true }],
  ['menu: Enter on a focused entry runs what it says', at(menu, { highlightedIndex: 3 }), 'Enter', 'button', null],
  ['result: Space on a focused button', result, ' ', 'button', null],
  ['result: "2" on a focused button still replaces', result, '2', 'button', { action: 'replace', prevent: true }],
  ['menu: End on a tab pill', menu, 'End', 'tab', { action: 'tab', to: 'last', prevent: true }],
  ['menu: ArrowLeft on a tab pill', menu, 'ArrowLeft', 'tab', { action: 'tab', to: 'previous', prevent: true }],
  ['menu: ArrowDown on a tab pill moves the highlight', menu, 'ArrowDown', 'tab', { action: 'highlight', index: 0, prevent: true }],
  ['menu: "5" of five runs the fifth', menu, '5', null, { action: 'run', index: 4, prevent: false }],
  ['menu: "6" of five does nothing', menu, '6', null, null],
  ['menu: "0" never runs', menu, '0', null, null],
  ['menu: "9" with ten prompts', at(menu, { promptCount: 10 }), '9', null, { action: 'run', index: 8, prevent: false }],
  ['menu: no prompts, "1"', at(menu, { promptCount: 0 }), '1', null, null],
  ['menu: digit typed in the custom input', menu, '1', 'custom', null],
  ['menu: Backspace does nothing', menu, 'Backspace', null, null],
  ['custom input: Enter runs it', at(menu, { customPromptText: 'do it' }), 'Enter', 'custom', { action: 'runCustom', prevent: true }],
  ['custom input: Enter with a blank text', at(menu, { customPromptText: '   ' }), 'Enter', 'custom', null],
  ['custom input: Enter with nothing captured', at(menu, { customPromptText: 'do it', capturedText: '' }), 'Enter', 'custom', null],
  ['result: Backspace goes back', result, 'Backspace', null, { action: 'back', prevent: true }],
  ['result: Enter copies', result, 'Enter', null, { action: 'copy', prevent: true }],
  ['result: Space copies', result, ' ', null, { action: 'copy', prevent: true }],
  ['result: "1" copies', result, '1', null, { action: 'copy', prevent: true }],
  ['result: "2" replaces', result, '2', null, { action: 'replace', prevent: true }],
  ['result: "3" does nothing', result, '3', null, null],
  ['result: arrows do nothing', result, 'ArrowDown', null, null],
  ['refine input: Backspace is typing', result, 'Backspace', 'refine', null],
  ['refine input: Space and "1" are typing', result, '1', 'refine', null],
  ['refine input: Enter refines', at(result, { feedbackText: 'shorter' }), 'Enter', 'refine', { action: 'refine', prevent: true }],
  ['refine input: Enter with blank feedback', at(result, { feedbackText: ' ' }), 'Enter', 'refine', null],
  ['another field: Enter', result, 'Enter', 'field', null],
  ['loading: digit does nothing', at(menu, { view: 'loading' }), '1', null, null],
  ['loading: Enter in the refine input', at(result, { view: 'loading', feedbackText: 'x' }), 'Enter', 'refine', null],
  ['error: Enter does nothing', at(menu, { view: 'error' }), 'Enter', null, null],
  ['error: Escape closes', at(menu, { view: 'error' }), 'Escape', null, { action: 'close', prevent: true }],
  ['no-key: digit does nothing', at(menu, { view: 'no-key' }), '1', null, null],
];

for (const [name, ctx, key, field, want] of rows) {
  test(`key map: ${name}`, () => {
    assert.deepEqual(overlayKeyAction(ctx, key, field), want);
  });
}

// The digit keys by their place as well: AZERTY types "&" and "é" on the
// keys that carry 1 and 2, and a number pad may type what its lock makes.
const places = [
  // [name, ctx, key, code, field, expected]
  ['menu: AZERTY "1 &" unshifted runs the first', menu, '&', 'Digit1', null, { action: 'run', index: 0, prevent: false }],
  ['menu: AZERTY "2 é" unshifted runs the second', menu, 'é', 'Digit2', null, { action: 'run', index: 1, prevent: false }],
  ['menu: AZERTY "1 &" with Shift still runs the first', menu, '1', 'Digit1', null, { action: 'run', index: 0, prevent: false }],
  ['menu: AZERTY "9 ç" runs the ninth of ten', at(menu, { promptCount: 10 }), 'ç', 'Digit9', null, { action: 'run', index: 8, prevent: false }],
  ['menu: the place of 6 with five prompts does nothing', menu, '-', 'Digit6', null, null],
  ['menu: AZERTY "0 à" never runs', menu, 'à', 'Digit0', null, null],
  ['menu: number pad 3 runs the third', menu, '3', 'Numpad3', null, { action: 'run', index: 2, prevent: false }],
  ['menu: number pad 1 without its lock is End, no digit', menu, 'End', 'Numpad1', null, null],
  ['menu: a dead key at the place of 2 runs the second', menu, 'Dead', 'Digit2', null, { action: 'run', index: 1, prevent: false }],
  ['menu: number pad 2 without its lock moves the highlight', menu, 'ArrowDown', 'Numpad2', null, { action: 'highlight', index: 0, prevent: true }],
  ['menu: a key that types a digit keeps its digit', menu, '4', 'Digit2', null, { action: 'run', index: 3, prevent: false }],
  ['menu: "&" typed in the custom input', menu, '&', 'Digit1', 'custom', null],
  ['menu: a letter key runs nothing', menu, 'a', 'KeyQ', null, null],
  ['result: AZERTY "1 &" copies', result, '&', 'Digit1', null, { action: 'copy', prevent: true }],
  ['result: AZERTY "2 é" replaces', result, 'é', 'Digit2', null, { action: 'replace', prevent: true }],
  ['result: AZERTY "2 é" on a focused button replaces', result, 'é', 'Digit2', 'button', { action: 'replace', prevent: true }],
  ['result: number pad 2 replaces', result, '2', 'Numpad2', null, { action: 'replace', prevent: true }],
  ['result: number pad 2 without its lock is an arrow, no Replace', result, 'ArrowDown', 'Numpad2', null, null],
  ['result: number pad 1 without its lock is End, no Copy', result, 'End', 'Numpad1', null, null],
  ['result: AZERTY "3 \"" does nothing', result, '"', 'Digit3', null, null],
  ['result: "é" typed in the refine input', result, 'é', 'Digit2', 'refine', null],
  ['loading: AZERTY "1 &" does nothing', at(menu, { view: 'loading' }), '&', 'Digit1', null, null],
];

for (const [name, ctx, key, code, field, want] of places) {
  test(`key map by place: ${name}`, () => {
    assert.deepEqual(overlayKeyAction(ctx, key, field, code), want);
  });
}

test('every key up is kept from the toolkit but Space on a focused control, which presses it', () => {
  for (const [key, field, kept] of [
    ['Escape', null, true], ['1', null, true], ['2', 'button', true], ['Enter', 'button', true],
    ['a', 'refine', true], [' ', 'custom', true], [' ', null, true], [' ', 'button', false], [' ', 'tab', false],
  ]) assert.equal(keepKeyUp(key, field), kept, `${JSON.stringify(key)} in ${field}`);
});

test('list keys stay unique when stored ids repeat', () => {
  const keys = uniqueKeys([{ id: 'a' }, { id: 'b' }, { id: 'a' }, {}]).map((e) => e.key);
  assert.equal(new Set(keys).size, 4);
  assert.deepEqual(keys.slice(0, 2), ['a', 'b']);
});
