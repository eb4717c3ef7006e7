import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHistoryState, loadHistory, purgeEntries } from '../src/lib/history.js';
import { createPageState } from '../src/lib/pageState.js';
import { recordStore } from '../src/lib/storeKit.js';
import { clock, failingStorage, fullStorage, get, memoryStorage, quietLog } from './helpers.js';

const NOW = 1_700_000_000_000;
const entry = (title, age) => ({ promptTitle: title, input: 'i', output: 'o', timestamp: NOW - age });

test('purge boundaries', async (t) => {
  // [name, retention, entries, kept titles]
  const cases = [
    ['1h keeps just under an hour', '1h', [entry('a', 3_599_999), entry('b', 3_600_000)], ['a']],
    ['1d keeps just under a day', '1d', [entry('a', 86_399_999), entry('b', 86_400_000)], ['a']],
    ['unknown retention uses one day', 'weekly', [entry('a', 86_399_999), entry('b', 86_400_000)], ['a']],
    ['never keeps everything', 'never', [entry('a', 10 ** 12), { promptTitle: 'b' }], ['a', 'b']],
    ['a future timestamp stays', '1h', [entry('future', -5_000_000)], ['future']],
    ['missing timestamp is dropped', '1d', [{ promptTitle: 'x', input: '', output: '' }], []],
    ['text timestamp is dropped', '1d', [{ promptTitle: 'x', timestamp: String(NOW) }], []],
    ['null timestamp is dropped', '1h', [{ promptTitle: 'x', timestamp: null }], []],
    ['order is kept', '1h', [entry('a', 1), entry('b', 4_000_000), entry('c', 2)], ['a', 'c']],
    ['entries that are not records are dropped', '1h', [null, 5, entry('a', 0)], ['a']],
  ];
  for (const [name, retention, entries, kept] of cases) {
    await t.test(name, () => {
      assert.deepEqual(purgeEntries(entries, retention, NOW).map((e) => e.promptTitle), kept);
    });
  }
});

test('loadHistory', async (t) => {
  const cases = [
    ['absent', {}, []],
    ['empty text', { mp_prompt_history: '' }, []],
    ['not JSON', { mp_prompt_history: '[{' }, []],
    ['not a list', { mp_prompt_history: '{"a":1}' }, []],
    ['a list, taken as it is', { mp_prompt_history: '[1,{"x":2}]' }, [1, { x: 2 }]],
  ];
  for (const [name, entries, want] of cases) {
    await t.test(name, () => assert.deepEqual(loadHistory(memoryStorage(entries)), want));
  }
  await t.test('failing storage', () => assert.deepEqual(loadHistory(failingStorage()), []));
});

function settingsWith(retention) {
  return recordStore({ historyRetention: retention }, () => {});
}

function history(entries, retention = 'never', storage = memoryStorage({ mp_prompt_history: JSON.stringify(entries) })) {
  const c = clock(NOW);
  const h = createHistoryState({ storage, settings: settingsWith(retention), now: c.now });
  return { h, c, storage, titles: () => get(h.promptHistory).map((e) => e.promptTitle) };
}

test('adding entries', async (t) => {
  await t.test('newest first with the current time, timestamp member last', () => {
    const { h, c, storage } = history([]);
    h.addHistoryEntry({ promptTitle: 'a', input: 'in', output: 'out' });
    c.t += 10;
    h.addHistoryEntry({ timestamp: 1, promptTitle: 'b', input: 'in2', output: 'out2' });
    assert.equal(
      storage.getItem('mp_prompt_history'),
      `[{"promptTitle":"b","input":"in2","output":"out2","timestamp":${NOW + 10}},` +
        `{"promptTitle":"a","input":"in","output":"out","timestamp":${NOW}}]`,
    );
    assert.equal(get(h.lastHistoryEntry).promptTitle, 'b');
  });
  await t.test('the 51st entry drops the oldest', () => {
    const fifty = Array.from({ length: 50 }, (_, i) => entry(`e${i}`, i));
    const { h, titles } = history(fifty);
    h.addHistoryEntry({ promptTitle: 'new', input: '', output: '' });
    assert.equal(titles().length, 50);
    assert.equal(titles()[0], 'new');
    assert.equal(titles()[49], 'e48');
  });
  await t.test('lastHistoryEntry is null for an empty history', () => {
    const { h } = history([entry('a', 0)]);
    h.clearHistoryEntries();
    assert.equal(get(h.lastHistoryEntry), null);
  });
  await t.test('a refused write keeps the new entry in memory', () => {
    const { h, storage, titles } = history([], 'never', fullStorage({ mp_prompt_history: '[]' }));
    h.addHistoryEntry({ promptTitle: 'a', input: '', output: '' });
    h.addHistoryEntry({ promptTitle: 'b', input: '', output: '' });
    assert.deepEqual(titles(), ['b', 'a']);
    assert.equal(storage.getItem('mp_prompt_history'), '[]');
  });
});

test('retention changes', async (t) => {
  const entries = [entry('fresh', 1000), entry('old', 7_200_000)];
  await t.test('never writes the settings, leaves the history', () => {
    const { h, storage } = history(entries, 'never');
    storage.setItem('mp_prompt_history', JSON.stringify(entries) + ' ');
    h.setHistoryRetention('never');
    assert.equal(storage.getItem('mp_prompt_history'), JSON.stringify(entries) + ' ');
  });
  await t.test('1h purges at once', () => {
    const { h, titles, storage } = history(entries, 'never');
    h.setHistoryRetention('1h');
    assert.deepEqual(titles(), ['fresh']);
    assert.equal(JSON.parse(storage.getItem('mp_prompt_history')).length, 1);
  });
});

test('page load purges the history under the stored retention', async () => {
  const c = clock(NOW);
  const storage = memoryStorage({
    mp_settings: JSON.stringify({ historyRetention: '1h' }),
    mp_prompt_history: JSON.stringify([entry('fresh', 0), entry('stale', 3_600_000), { promptTitle: 'no time' }]),
  });
  const page = await createPageState({ storage, now: c.now, log: quietLog });
  assert.deepEqual(get(page.promptHistory).map((e) => e.promptTitle), ['fresh']);
  assert.deepEqual(JSON.parse(storage.getItem('mp_prompt_history')).map((e) => e.promptTitle), ['fresh']);
});

// Two windows on one storage, as the main window and the overlay are.
async function twoWindows(entries, retention = 'never') {
  const c = clock(NOW);
  const storage = memoryStorage({
    mp_settings: JSON.stringify({ historyRetention: retention }),
    mp_prompt_history: JSON.stringify(entries),
  });
  const main = await createPageState({ storage, now: c.now, log: quietLog });
  const overlay = await createPageState({ storage, now: c.now, log: quietLog });
  const stored = () => JSON.parse(storage.getItem('mp_prompt_history')).map((e) => e.promptTitle);
  return { c, storage, main, overlay, stored };
}

test('history changes of one window stick in the other', async (t) => {
  const add = (page, title) => page.addHistoryEntry({ promptTitle: title, input: '', output: '' });
  await t.test('a clear on the settings page is not undone by the overlay', async () => {
    const { main, overlay, stored } = await twoWindows([entry('old1', 0), entry('old2', 0)]);
    main.clearHistoryEntries();
    add(overlay, 'new');
    assert.deepEqual(stored(), ['new']);
    assert.deepEqual(get(overlay.promptHistory).map((e) => e.promptTitle), ['new']);
  });
  await t.test('a purge on the settings page is not undone by the overlay', async () => {
    const { c, main, overlay, stored } = await twoWindows([entry('recent', 0), entry('older', 3_000_000)]);
    c.t += 1_000_000;
    main.setHistoryRetention('1h');
    add(overlay, 'new');
    assert.deepEqual(stored(), ['new', 'recent']);
  });
  await t.test("a purge on the settings page keeps the overlay's newer entries", async () => {
    const { main, overlay, stored } = await twoWindows([entry('old', 0)]);
    add(overlay, 'added in overlay');
    main.setHistoryRetention('1d');
    assert.deepEqual(stored(), ['added in overlay', 'old']);
  });
  await t.test('refreshHistory takes up the other window’s change without writing', async () => {
    const { storage, main, overlay } = await twoWindows([entry('old', 0)]);
    main.clearHistoryEntries();
    let writes = 0;
    const set = storage.setItem;
    storage.setItem = (k, v) => {
      writes += 1;
      set(k, v);
    };
    overlay.refreshHistory();
    assert.equal(get(overlay.lastHistoryEntry), null);
    assert.equal(writes, 0);
  });
});
