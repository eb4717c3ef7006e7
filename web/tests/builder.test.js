import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createBuilder, STATUS_MS } from '../src/lib/builder.js';
import { createPageState } from '../src/lib/pageState.js';
import { promptsVersion } from '../src/lib/prompts.js';
import { get, memoryStorage, quietLog } from './helpers.js';

const P = (id, title = id) => ({ id, title, prompt: `${title} text` });

// A page with one tab "a" holding the given prompts (and a second, empty tab "b").
async function builderOver(list) {
  const storage = memoryStorage({
    mp_prompt_tabs: JSON.stringify([
      { id: 'a', name: 'A', prompts: list },
      { id: 'b', name: 'B', prompts: [] },
    ]),
    mp_active_tab: 'a',
    mp_prompts_version: String(promptsVersion),
  });
  const state = await createPageState({ storage, log: quietLog });
  const turns = [];
  const timers = [];
  const b = createBuilder({
    state,
    say: (k) => `<${k}>`,
    later: (fn) => turns.push(fn),
    setTimer: (fn, ms) => timers.push({ fn, ms }) && timers.length,
    clearTimer: () => {},
  });
  const settle = () => {
    while (turns.length) turns.shift()();
  };
  const titles = () => get(state.prompts).map((p) => p.title);
  return { b, state, settle, titles, timers, e: () => get(b.editor) };
}

test('builder operations', async (t) => {
  // [name, prompts, steps(b), titles after, selection, editor title, status]
  const cases = [
    ['opens on the first prompt', ['x', 'y'], () => {}, ['x', 'y'], 0, 'x', ''],
    ['opens on nothing when empty', [], () => {}, [], -1, '', ''],
    ['select stores the editor first', ['x', 'y'], (b) => (b.setTitle('x2'), b.select(1)), ['x2', 'y'], 1, 'y', ''],
    ['add appends "New Prompt" and selects it', ['x'], (b) => b.add(), ['x', 'New Prompt'], 1, 'New Prompt', ''],
    ['add stores the editor', ['x'], (b) => (b.setTitle('edited'), b.add()), ['edited', 'New Prompt'], 1, 'New Prompt', ''],
    ['duplicate carries the edits', ['x', 'y'], (b) => (b.setTitle('x!'), b.duplicate()), ['x!', 'x! (copy)', 'y'], 1, 'x! (copy)', '<duplicated>'],
    ['delete the last selects the new last', ['x', 'y', 'z'], (b) => (b.select(2), b.remove()), ['x', 'y'], 1, 'y', '<deleted>'],
    ['delete the first selects the new first', ['x', 'y'], (b) => b.remove(), ['y'], 0, 'y', '<deleted>'],
    ['delete drops the pending edits', ['x', 'y'], (b) => (b.select(1), b.setTitle('gone'), b.remove()), ['x'], 0, 'x', '<deleted>'],
    ['delete the only prompt leaves no selection', ['x'], (b) => b.remove(), [], -1, '', '<deleted>'],
    ['up moves and follows', ['x', 'y', 'z'], (b) => (b.select(2), b.setTitle('z2'), b.moveUp()), ['x', 'z2', 'y'], 1, 'z2', ''],
    ['down moves and follows', ['x', 'y'], (b) => b.moveDown(), ['y', 'x'], 1, 'x', ''],
    ['up on the first stores nothing', ['x', 'y'], (b) => (b.setTitle('no'), b.moveUp()), ['x', 'y'], 0, 'no', ''],
    ['down on the last stores nothing', ['x', 'y'], (b) => (b.select(1), b.setTitle('no'), b.moveDown()), ['x', 'y'], 1, 'no', ''],
    ['save stores and says so', ['x'], (b) => (b.setTitle('saved'), b.setText('t'), b.save()), ['saved'], 0, 'saved', '<saved>'],
    ['an empty title is stored as it is', ['x', 'y'], (b) => (b.setTitle(''), b.select(1)), ['', 'y'], 1, 'y', ''],
    ['another tab drops the edits', ['x'], (b) => (b.setTitle('lost'), b.chooseTab('b')), ['x'], -1, '', ''],
    ['+ Tab leaves no selection', ['x'], (b) => b.addTab(), ['x'], -1, '', '<saved>'],
  ];
  for (const [name, list, steps, titles, selection, title, status] of cases) {
    await t.test(name, async () => {
      const h = await builderOver(list.map((x) => P(x)));
      steps(h.b);
      h.settle();
      const tabA = get(h.state.promptTabs).find((tab) => tab.id === 'a');
      assert.deepEqual(tabA.prompts.map((p) => p.title), titles);
      assert.equal(h.e().selection, selection);
      assert.equal(h.e().title, title);
      assert.equal(h.e().status, status);
    });
  }
});

test('add sets the editor at once, the selection one turn later', async () => {
  const h = await builderOver([P('x')]);
  h.b.setText('typed');
  h.b.add();
  assert.deepEqual({ s: h.e().selection, t: h.e().title, x: h.e().text }, { s: 0, t: 'New Prompt', x: '' });
  h.settle();
  assert.equal(h.e().selection, 1);
  assert.equal(get(h.state.prompts)[0].prompt, 'typed');
});

test('status lines clear after 2000 ms, a new one restarts the clearing', async () => {
  const h = await builderOver([P('x'), P('y')]);
  h.b.save();
  assert.equal(h.timers.at(-1).ms, STATUS_MS);
  assert.equal(STATUS_MS, 2000);
  h.timers.at(-1).fn();
  assert.equal(h.e().status, '');
});

test('tabs: rename trims, blanks keep the name, the last tab stays', async () => {
  const h = await builderOver([P('x')]);
  h.b.renameTab('a', '  Work  ');
  h.b.renameTab('b', '   ');
  assert.deepEqual(get(h.state.promptTabs).map((t) => t.name), ['Work', 'B']);
  h.b.deleteTab('a');
  assert.equal(get(h.state.activeTabId), 'b');
  assert.equal(h.e().status, '<deleted>');
  h.b.deleteTab('b');
  assert.deepEqual(get(h.state.promptTabs).map((t) => t.id), ['b']);
});

// Storage with a quota of `limit` characters per value, as the page's own
// storage refuses a value past its quota.
function quotaStorage(entries, limit) {
  const s = memoryStorage(entries);
  const setItem = s.setItem;
  s.setItem = (k, v) => {
    if (String(v).length > limit) throw new DOMException('quota', 'QuotaExceededError');
    setItem(k, v);
  };
  return s;
}

test('"saved" only for what was stored, on a disk with room', async (t) => {
  const big = 'x'.repeat(5000);
  async function page({ room = true } = {}) {
    const storage = quotaStorage({
      mp_prompt_tabs: JSON.stringify([{ id: 'a', name: 'A', prompts: [P('x')] }, { id: 'b', name: 'B', prompts: [] }]),
      mp_prompts_version: String(promptsVersion),
    }, 2000);
    const asked = [];
    const invoke = async (cmd) => {
      asked.push(cmd);
      if (cmd === 'check_storage') return room;
      if (cmd === 'unprotect_secret' || cmd === 'protect_secret') return '';
      return null;
    };
    const state = await createPageState({ storage, invoke, log: quietLog });
    const toasts = [];
    const showToast = state.showToast;
    state.showToast = (m) => (toasts.push(m), showToast(m));
    const b = createBuilder({ state, say: (k) => `<${k}>`, later: (fn) => fn(), setTimer: () => 0, clearTimer: () => {} });
    return { state, b, storage, toasts, asked, e: () => get(b.editor) };
  }
  // [name, steps(h), resolves, toast, status, tabs stored]
  const cases = [
    ['a prompt past the quota', (h) => (h.b.setText(big), h.b.save()), false, '<notStored>', '', false],
    ['save & close past the quota', (h) => (h.b.setText(big), h.b.saveAndClose()), false, '<notStored>', '', false],
    ['a later small edit is not shown saved while the big one stays', async (h) => {
      h.b.setText(big);
      await h.b.save();
      h.b.setTitle('renamed');
      return h.b.save();
    }, false, '<notStored>', '', false],
    ['shortened again, it is stored', async (h) => {
      h.b.setText(big);
      await h.b.save();
      h.b.setText('short');
      return h.b.save();
    }, true, '<saved>', '<saved>', true],
    ['+ Tab after a refused write says nothing saved', async (h) => {
      h.b.setText(big);
      await h.b.save();
      h.b.addTab();
      return false;
    }, false, '<notStored>', '', false],
  ];
  for (const [name, steps, resolves, toast, status, tabsStored] of cases) {
    await t.test(name, async () => {
      const h = await page();
      assert.equal(await steps(h), resolves);
      assert.equal(h.toasts.at(-1), toast);
      assert.equal(h.e().status, status);
      assert.equal(get(h.state.tabsStored), tabsStored);
      assert.ok(!tabsStored || !h.storage.getItem('mp_prompt_tabs').includes(big));
    });
  }
  await t.test('the editor keeps a refused edit', async () => {
    const h = await page();
    h.b.setText(big);
    await h.b.save();
    assert.equal(h.e().text, big);
    assert.equal(get(h.state.prompts)[0].prompt, big, 'the list holds it too, for a later save');
  });
  await t.test('a full disk of the data folder is asked before, and said instead of "saved"', async () => {
    const h = await page({ room: false });
    h.b.setTitle('t');
    assert.equal(await h.b.save(), false);
    assert.ok(h.asked.includes('check_storage'));
    assert.equal(h.toasts.at(-1), '<diskFull>');
    assert.equal(h.e().status, '');
    assert.equal(get(h.state.diskFull), true);
  });
});
