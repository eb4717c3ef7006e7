import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPromptState, defaultPromptTabs, loadPromptTabs, repairTabs } from '../src/lib/prompts.js';
import { failingStorage, fullStorage, get, memoryStorage, reports } from './helpers.js';

const tab = (id, n = 1) => ({
  id,
  name: id.toUpperCase(),
  prompts: Array.from({ length: n }, (_, i) => ({ id: `${id}-${i}`, title: `T${i}`, prompt: `P${i}` })),
});
const storedTabs = JSON.stringify([tab('a', 2), tab('b')]);
const oldList = JSON.stringify([1, 2, 3, 4].map((i) => ({ id: String(i), title: `Old ${i}`, prompt: `o${i}` })));

test('default prompt data', () => {
  assert.deepEqual(
    defaultPromptTabs.map((t) => [t.id, t.name, t.prompts.map((p) => p.id).join(' ')]),
    [
      ['tab-texte', 'Texte', '1 2 3 4 5 6 7 8 9 10'],
      ['tab-ai-prompting', 'AI Prompting', 'p1 p2 p3 p4 p5 p6'],
      ['tab-ai-meta', 'AI Meta', 'm1 m2 m3 m4 m5 m6'],
    ],
  );
  const all = defaultPromptTabs.flatMap((t) => t.prompts);
  assert.deepEqual(
    all.filter((p) => p.title.includes('\uFE0F')).map((p) => p.id),
    ['8', '9', '10'],
  );
  const m4 = all.find((p) => p.id === 'm4').prompt;
  assert.equal(m4.split('\n').length, 5);
  assert.ok(m4.startsWith('Rewrite this text in three versions:\nVERSION 1 — Academic'));
  assert.ok(m4.endsWith('Use the same language as the input.'));
  for (const p of all) assert.deepEqual(Object.keys(p), ['id', 'title', 'prompt']);
});

test('loadPromptTabs', async (t) => {
  const defaults = JSON.stringify(defaultPromptTabs);
  const migrated = JSON.stringify([
    { id: 'tab-texte', name: 'Texte', prompts: JSON.parse(oldList) },
    { id: 'tab-ai-prompting', name: 'AI Prompting', prompts: [] },
    { id: 'tab-ai-meta', name: 'AI Meta', prompts: [] },
  ]);
  // [name, stored entries, tabs, question, version after, old list after]
  const cases = [
    ['empty storage', {}, defaults, false, '2', null],
    ['stored tabs, no version', { mp_prompt_tabs: storedTabs }, storedTabs, true, null, null],
    ['stored tabs, empty version', { mp_prompt_tabs: storedTabs, mp_prompts_version: '' }, storedTabs, true, '', null],
    ['stored tabs, version 1', { mp_prompt_tabs: storedTabs, mp_prompts_version: '1' }, storedTabs, true, '1', null],
    ['stored tabs, version 2', { mp_prompt_tabs: storedTabs, mp_prompts_version: '2' }, storedTabs, false, '2', null],
    ['stored tabs, version 3', { mp_prompt_tabs: storedTabs, mp_prompts_version: '3' }, storedTabs, false, '3', null],
    ['stored tabs, version not a number', { mp_prompt_tabs: storedTabs, mp_prompts_version: 'x' }, storedTabs, false, 'x', null],
    ['stored tabs win over the old list', { mp_prompt_tabs: storedTabs, mp_prompts: oldList, mp_prompts_version: '2' }, storedTabs, false, '2', oldList],
    ['old list migrates', { mp_prompts: oldList }, migrated, false, null, null],
    ['old list migrates, empty tab list', { mp_prompt_tabs: '[]', mp_prompts: oldList }, migrated, false, null, null],
    ['unreadable tabs fall to the old list', { mp_prompt_tabs: '{bad', mp_prompts: oldList, mp_prompts_version: '1' }, migrated, false, '1', null],
    ['tabs not a list fall to the defaults', { mp_prompt_tabs: '{"a":1}' }, defaults, false, '2', null],
    ['empty old list gives the defaults', { mp_prompts: '[]' }, defaults, false, '2', '[]'],
    ['old list not JSON gives the defaults', { mp_prompts: 'nope' }, defaults, false, '2', 'nope'],
  ];
  for (const [name, entries, tabs, question, version, old] of cases) {
    await t.test(name, () => {
      const s = memoryStorage(entries);
      const got = loadPromptTabs(s);
      assert.equal(JSON.stringify(got.tabs), tabs);
      assert.equal(got.needsUpdate, question);
      assert.equal(s.getItem('mp_prompts_version'), version);
      assert.equal(s.getItem('mp_prompts'), old);
      assert.equal(s.getItem('mp_prompt_tabs'), entries.mp_prompt_tabs ?? null, 'load itself writes no tabs');
    });
  }
  await t.test('failing storage gives the defaults', () => {
    const got = loadPromptTabs(failingStorage());
    assert.deepEqual(got.tabs, defaultPromptTabs);
    assert.equal(got.needsUpdate, false);
  });
});

test('damaged stored tabs are repaired at load and stored back', async (t) => {
  const p = (id, title = `T${id}`, prompt = `P${id}`) => ({ id, title, prompt });
  const ok = { id: 'a', name: 'A', prompts: [p('1'), p('2')] };
  // [name, stored list, repaired list]
  const cases = [
    ['a tab that is null', [null, ok], [ok]],
    ['tabs that are no records', [ok, 7, 'tab', [ok]], [ok]],
    ['a prompt that is null', [{ ...ok, prompts: [null, p('1'), 3] }], [{ ...ok, prompts: [p('1')] }]],
    ['repeated tab ids: the first keeps its id', [ok, { ...ok, name: 'B' }, { ...ok, id: 'tab-1', name: 'C' }],
      [ok, { ...ok, id: 'tab-2', name: 'B' }, { ...ok, id: 'tab-1', name: 'C' }]],
    ['missing or empty tab ids', [{ name: 'A', prompts: [] }, { id: '', name: 'B', prompts: [] }],
      [{ name: 'A', prompts: [], id: 'tab-1' }, { id: 'tab-2', name: 'B', prompts: [] }]],
    ['repeated and missing prompt ids', [{ ...ok, prompts: [p('1'), p('1', 'again'), { title: 'no id', prompt: '' }, p('3')] }],
      [{ ...ok, prompts: [p('1'), p('2', 'again', 'P1'), { title: 'no id', prompt: '', id: '4' }, p('3')] }]],
    ['the same prompt id in two tabs stays', [ok, { ...ok, id: 'b' }], [ok, { ...ok, id: 'b' }]],
    ['a number id is its text', [{ id: 5, name: 'A', prompts: [p(6)] }], [{ id: '5', name: 'A', prompts: [p('6')] }]],
    ['names, titles and texts of another type become text',
      [{ id: 'a', name: 12, prompts: [{ id: '1', title: null, prompt: { x: 1 } }, { id: '2', title: true, prompt: ['y'] }] }],
      [{ id: 'a', name: '12', prompts: [{ id: '1', title: '', prompt: '{"x":1}' }, { id: '2', title: 'true', prompt: '["y"]' }] }]],
    ['missing members are filled', [{ id: 'a' }], [{ id: 'a', name: '', prompts: [] }]],
    ['prompts that are no list', [{ id: 'a', name: 'A', prompts: { 0: p('1') } }], [{ id: 'a', name: 'A', prompts: [] }]],
    ['members the pages do not know stay', [{ ...ok, extra: 1, prompts: [{ ...p('1'), note: 'n' }] }],
      [{ ...ok, extra: 1, prompts: [{ ...p('1'), note: 'n' }] }]],
  ];
  for (const [name, stored, repaired] of cases) {
    await t.test(name, () => {
      assert.deepEqual(repairTabs(structuredClone(stored)), repaired);
      const s = memoryStorage({ mp_prompt_tabs: JSON.stringify(stored), mp_prompts_version: '2' });
      const st = createPromptState({ storage: s });
      assert.deepEqual(get(st.promptTabs), repaired);
      assert.deepEqual(JSON.parse(s.getItem('mp_prompt_tabs')), repaired, 'the repaired list is stored');
      assert.equal(get(st.needsPromptUpdate), false);
    });
  }
  await t.test('a list of nothing but damaged entries counts as no stored tabs', () => {
    const s = memoryStorage({ mp_prompt_tabs: '[null,1]', mp_prompts_version: '2' });
    assert.deepEqual(get(createPromptState({ storage: s }).promptTabs), defaultPromptTabs);
  });
  await t.test('a sound list is kept as it was read', () => {
    const list = [ok];
    assert.equal(repairTabs(list), list);
  });
  await t.test('an older flat list with damaged prompts is repaired as it moves', () => {
    const s = memoryStorage({ mp_prompts: JSON.stringify([null, p('1'), p('1')]) });
    assert.deepEqual(get(createPromptState({ storage: s }).promptTabs)[0].prompts, [p('1'), p('2', 'T1', 'P1')]);
  });
});

test('migration then reload asks the update question', () => {
  const s = memoryStorage({ mp_prompts: oldList });
  const first = createPromptState({ storage: s });
  assert.equal(get(first.needsPromptUpdate), false);
  assert.equal(JSON.parse(s.getItem('mp_prompt_tabs'))[0].prompts.length, 4);
  const second = createPromptState({ storage: s });
  assert.equal(get(second.needsPromptUpdate), true);
});

test('prompt state at load', async (t) => {
  const cases = [
    ['first start', {}, 'tab-texte'],
    ['stored active tab that exists', { mp_active_tab: '"tab-ai-meta"' }, 'tab-ai-meta'],
    ['stored active tab gone', { mp_active_tab: '"tab-gone"' }, 'tab-texte'],
    ['stored active tab not JSON', { mp_active_tab: 'tab-ai-meta' }, 'tab-texte'],
    ['stored active tab not a text', { mp_active_tab: '3' }, 'tab-texte'],
    ['first stored tab is the fallback', { mp_prompt_tabs: storedTabs, mp_prompts_version: '2', mp_active_tab: '"x"' }, 'a'],
    ['first stored tab without id gets a fresh one', { mp_prompt_tabs: '[{"name":"n","prompts":[]}]', mp_prompts_version: '2' }, 'tab-1'],
  ];
  for (const [name, entries, active] of cases) {
    await t.test(name, () => {
      const s = memoryStorage(entries);
      const st = createPromptState({ storage: s });
      assert.equal(get(st.activeTabId), active);
      assert.equal(s.getItem('mp_active_tab'), JSON.stringify(active));
      assert.equal(s.getItem('mp_prompt_tabs'), JSON.stringify(get(st.promptTabs)));
    });
  }
  await t.test('first start installs and writes the defaults', () => {
    const s = memoryStorage();
    const st = createPromptState({ storage: s });
    assert.equal(s.getItem('mp_prompts_version'), '2');
    assert.equal(s.getItem('mp_prompt_tabs'), JSON.stringify(defaultPromptTabs));
    assert.equal(get(st.prompts).length, 10);
    assert.equal(get(st.needsPromptUpdate), false);
  });
  await t.test('storage refusing writes still gives working stores', () => {
    const s = fullStorage();
    const st = createPromptState({ storage: s });
    st.addPrompt();
    assert.equal(get(st.prompts).length, 11);
    assert.equal(s.getItem('mp_prompt_tabs'), null);
  });
});

test('answerPromptUpdate', async (t) => {
  const start = () => memoryStorage({ mp_prompt_tabs: storedTabs, mp_prompts_version: '1', mp_active_tab: '"b"' });
  await t.test('keep', () => {
    const s = start();
    const st = createPromptState({ storage: s });
    assert.equal(get(st.needsPromptUpdate), true);
    st.answerPromptUpdate('keep');
    assert.equal(get(st.needsPromptUpdate), false);
    assert.equal(s.getItem('mp_prompts_version'), '2');
    assert.equal(s.getItem('mp_prompt_tabs'), storedTabs);
    assert.equal(get(st.activeTabId), 'b');
  });
  await t.test('replace', () => {
    const s = start();
    const st = createPromptState({ storage: s });
    st.answerPromptUpdate('replace');
    assert.equal(get(st.needsPromptUpdate), false);
    assert.equal(s.getItem('mp_prompts_version'), '2');
    assert.equal(s.getItem('mp_prompt_tabs'), JSON.stringify(defaultPromptTabs));
    assert.equal(get(st.activeTabId), 'tab-texte');
    assert.equal(s.getItem('mp_active_tab'), '"tab-texte"');
  });
  await t.test('replaced tabs are a copy of the defaults', () => {
    const st = createPromptState({ storage: start() });
    st.answerPromptUpdate('replace');
    st.updatePrompt(0, 'changed', 'x');
    assert.equal(defaultPromptTabs[0].prompts[0].title, '✨ Réécriture fluide');
  });
});

// A state on three tabs; the active tab "a" holds prompts titled by `titles`.
function withPrompts(titles, clockStart = 1000) {
  const tabs = [
    { id: 'a', name: 'A', prompts: titles.map((x, i) => ({ id: `i${i}`, title: x, prompt: `${x}!` })) },
    { id: 'b', name: 'B', prompts: [{ id: 'bb', title: 'B', prompt: 'b' }] },
    { id: 'c', name: 'C', prompts: [] },
  ];
  const s = memoryStorage({ mp_prompt_tabs: JSON.stringify(tabs), mp_prompts_version: '2', mp_active_tab: '"a"' });
  let t = clockStart;
  const st = createPromptState({ storage: s, now: () => t });
  return { s, st, titles: () => get(st.prompts).map((p) => p.title), ids: () => get(st.prompts).map((p) => p.id), tick: (v) => (t = v) };
}

test('prompt operations', async (t) => {
  const cases = [
    ['add', (st) => st.addPrompt(), ['a', 'b', 'New Prompt']],
    ['add with title and text', (st) => st.addPrompt('T', 'x'), ['a', 'b', 'T']],
    ['duplicate 0', (st) => st.duplicatePrompt(0), ['a', 'a (copy)', 'b']],
    ['duplicate last', (st) => st.duplicatePrompt(1), ['a', 'b', 'b (copy)']],
    ['duplicate a copy', (st) => { st.duplicatePrompt(0); st.duplicatePrompt(1); }, ['a', 'a (copy)', 'a (copy) (copy)', 'b']],
    ['duplicate -1', (st) => st.duplicatePrompt(-1), ['a', 'b']],
    ['duplicate 2 (past the end)', (st) => st.duplicatePrompt(2), ['a', 'b']],
    ['duplicate 0.5', (st) => st.duplicatePrompt(0.5), ['a', 'b']],
    ['delete 0', (st) => st.deletePrompt(0), ['b']],
    ['delete both', (st) => { st.deletePrompt(1); st.deletePrompt(0); }, []],
    ['delete 2 (past the end)', (st) => st.deletePrompt(2), ['a', 'b']],
    ['delete -1', (st) => st.deletePrompt(-1), ['a', 'b']],
    ['update 1', (st) => st.updatePrompt(1, 'B2', 'b2'), ['a', 'B2']],
    ['update 2 (past the end)', (st) => st.updatePrompt(2, 'X', 'x'), ['a', 'b']],
    ['update -1', (st) => st.updatePrompt(-1, 'X', 'x'), ['a', 'b']],
    ['move 0 to 1', (st) => st.movePrompt(0, 1), ['b', 'a']],
    ['move 1 to 0', (st) => st.movePrompt(1, 0), ['b', 'a']],
    ['move 0 to 0', (st) => st.movePrompt(0, 0), ['a', 'b']],
    ['move 0 to 2 (past the end)', (st) => st.movePrompt(0, 2), ['a', 'b']],
    ['move -1 to 0', (st) => st.movePrompt(-1, 0), ['a', 'b']],
  ];
  for (const [name, op, want] of cases) {
    await t.test(name, () => {
      const { s, st, titles } = withPrompts(['a', 'b']);
      const seen = reports(st.promptTabs);
      const before = seen.seen.length;
      op(st);
      assert.deepEqual(titles(), want);
      assert.ok(seen.seen.length > before, 'every operation sets the tab list anew');
      assert.equal(s.getItem('mp_prompt_tabs'), JSON.stringify(get(st.promptTabs)));
      // Other tabs stay as they were.
      assert.deepEqual(get(st.promptTabs).slice(1).map((x) => x.prompts.length), [1, 0]);
      seen.stop();
    });
  }
  await t.test('move within three: 0 to 2 gives b, c, a', () => {
    const { st, titles } = withPrompts(['a', 'b', 'c']);
    st.movePrompt(0, 2);
    assert.deepEqual(titles(), ['b', 'c', 'a']);
  });
  await t.test('update keeps the id, duplicate copies the text', () => {
    const { st } = withPrompts(['a', 'b']);
    st.updatePrompt(0, 'A', 'new');
    st.duplicatePrompt(0);
    const [first, copy] = get(st.prompts);
    assert.deepEqual(first, { id: 'i0', title: 'A', prompt: 'new' });
    assert.deepEqual(copy, { id: '1001', title: 'A (copy)', prompt: 'new' });
  });
  await t.test('refused operations do not advance the id counter', () => {
    const { st, ids } = withPrompts(['a']);
    st.duplicatePrompt(5);
    st.addPrompt();
    assert.deepEqual(ids(), ['i0', '1001']);
  });
  await t.test('an active id that names no tab changes nothing', () => {
    const { s, st } = withPrompts(['a', 'b']);
    const before = JSON.stringify(get(st.promptTabs));
    st.setActiveTab('nope');
    assert.deepEqual(get(st.prompts).map((p) => p.title), ['a', 'b'], 'prompts show the first tab');
    st.addPrompt();
    st.deletePrompt(0);
    assert.equal(JSON.stringify(get(st.promptTabs)), before);
    assert.equal(s.getItem('mp_prompt_tabs'), before);
  });
});

test('ids are consecutive for tabs and prompts alike', () => {
  const { st, tick } = withPrompts(['a'], 1_700_000_000_000);
  st.addPromptTab('New Tab');
  const tabId = get(st.activeTabId);
  assert.equal(tabId, 'tab-1700000000001');
  tick(5); // the counter is seeded once, at load
  st.addPrompt();
  st.addPromptTab('Other');
  assert.deepEqual(get(st.prompts), []);
  st.setActiveTab(tabId);
  assert.deepEqual(get(st.prompts), [{ id: '1700000000002', title: 'New Prompt', prompt: '' }]);
  assert.equal(get(st.promptTabs).at(-1).id, 'tab-1700000000003');
});

test('tab operations', async (t) => {
  const names = (st) => get(st.promptTabs).map((x) => `${x.id}:${x.name}`).join(' ');
  // [name, operation, tabs after, active after]
  const cases = [
    ['add appends and activates', (st) => st.addPromptTab('New Tab'), 'a:A b:B c:C tab-1001:New Tab', 'tab-1001'],
    ['rename', (st) => st.renamePromptTab('b', '  Spaced '), 'a:A b:  Spaced  c:C', 'a'],
    ['rename an unknown id', (st) => st.renamePromptTab('zz', 'Z'), 'a:A b:B c:C', 'a'],
    ['delete another tab', (st) => st.deletePromptTab('b'), 'a:A c:C', 'a'],
    ['delete the active tab', (st) => st.deletePromptTab('a'), 'b:B c:C', 'b'],
    ['delete an unknown id', (st) => st.deletePromptTab('zz'), 'a:A b:B c:C', 'a'],
    ['delete down to one, then the last', (st) => ['a', 'b', 'c'].forEach((id) => st.deletePromptTab(id)), 'c:C', 'c'],
    ['set active unchecked', (st) => st.setActiveTab('zz'), 'a:A b:B c:C', 'zz'],
    ['delete with an unknown active id', (st) => { st.setActiveTab('zz'); st.deletePromptTab('c'); }, 'a:A b:B', 'a'],
    ['replaceTabs', (st) => st.replaceTabs([{ id: 'q', name: 'Q', prompts: [] }]), 'q:Q', 'a'],
  ];
  for (const [name, op, tabsAfter, activeAfter] of cases) {
    await t.test(name, () => {
      const { s, st } = withPrompts(['a', 'b']);
      op(st);
      assert.equal(names(st), tabsAfter);
      assert.equal(get(st.activeTabId), activeAfter);
      assert.equal(s.getItem('mp_prompt_tabs'), JSON.stringify(get(st.promptTabs)));
      assert.equal(s.getItem('mp_active_tab'), JSON.stringify(activeAfter));
    });
  }
  await t.test('deleting the only tab changes nothing but still writes', () => {
    const s = memoryStorage({ mp_prompt_tabs: JSON.stringify([tab('solo')]), mp_prompts_version: '2' });
    const st = createPromptState({ storage: s });
    s.setItem('mp_prompt_tabs', 'marker');
    st.deletePromptTab('solo');
    assert.equal(names(st), 'solo:SOLO');
    assert.equal(s.getItem('mp_prompt_tabs'), JSON.stringify([tab('solo')]));
  });
  await t.test('active tab writes only on a different id', () => {
    const { s, st } = withPrompts(['a']);
    s.setItem('mp_active_tab', 'marker');
    st.setActiveTab('a');
    assert.equal(s.getItem('mp_active_tab'), 'marker');
    st.setActiveTab('b');
    assert.equal(s.getItem('mp_active_tab'), '"b"');
  });
  await t.test('prompts follows the tab list and falls back to the first tab', () => {
    const { st } = withPrompts(['a']);
    st.setActiveTab('b');
    const seen = reports(st.prompts);
    st.replaceTabs([{ id: 'x', name: 'X', prompts: [{ id: '1', title: 'x', prompt: '' }] }]);
    st.replaceTabs([]);
    assert.deepEqual(seen.seen.map((l) => l.map((p) => p.title)), [['B'], ['x'], []]);
  });
});
