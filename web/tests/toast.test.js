import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createToast } from '../src/lib/toast.js';
import { get } from './helpers.js';

// A hand-driven clock for timers.
function fakeTimers() {
  let now = 0;
  let next = 1;
  const pending = new Map();
  return {
    setTimer: (fn, ms) => {
      const id = next++;
      pending.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimer: (id) => pending.delete(id),
    advance(ms) {
      const until = now + ms;
      for (;;) {
        const due = [...pending].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        pending.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = until;
    },
    count: () => pending.size,
  };
}

test('toast timing', async (t) => {
  // [name, steps: ['show', text, ms?] or ['wait', ms, expected text after]]
  const cases = [
    ['clears after 2000 ms', [['show', 'hi'], ['wait', 1999, 'hi'], ['wait', 1, '']]],
    ['custom duration', [['show', 'hi', 500], ['wait', 499, 'hi'], ['wait', 1, '']]],
    ['a second toast 1500 ms later stays its full time', [
      ['show', 'one'], ['wait', 1500, 'one'], ['show', 'two'], ['wait', 1999, 'two'], ['wait', 1, ''],
    ]],
    ['the same text again restarts the timer', [
      ['show', 'same'], ['wait', 1500, 'same'], ['show', 'same'], ['wait', 1000, 'same'], ['wait', 1000, ''],
    ]],
  ];
  for (const [name, steps] of cases) {
    await t.test(name, () => {
      const timers = fakeTimers();
      const { toastMessage, showToast } = createToast(timers);
      assert.equal(get(toastMessage), '');
      for (const [kind, a, b] of steps) {
        if (kind === 'show') {
          showToast(a, b);
          assert.equal(get(toastMessage), a);
          assert.equal(timers.count(), 1, 'one timer at a time');
        } else {
          timers.advance(a);
          assert.equal(get(toastMessage), b);
        }
      }
    });
  }
});
