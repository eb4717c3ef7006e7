// The prompt builder's working copy: one prompt at a time in the editor,
// stored into the prompt tabs when another prompt is selected, added,
// duplicated or moved, and on Save. Tab and list operations act at once.

import { get, writable } from 'svelte/store';
import { promptsOf } from './prompts.js';

export const STATUS_MS = 2000;

// state: the page's stores and operations (prompts, activeTabId, promptTabs,
// addPrompt, …). say(key): the text of an i18n key in the current language.
export function createBuilder({
  state,
  say = (key) => key,
  later = (fn) => globalThis.setTimeout(fn, 0),
  setTimer = globalThis.setTimeout,
  clearTimer = globalThis.clearTimeout,
}) {
  // Read from the tabs themselves: in a subscriber of the active tab the
  // derived prompt list may not have caught up yet.
  const list = () => promptsOf(get(state.promptTabs), get(state.activeTabId));
  const first = list();
  const editor = writable({
    selection: first.length > 0 ? 0 : -1,
    title: first[0]?.title ?? '',
    text: first[0]?.prompt ?? '',
    status: '',
  });
  const now = () => get(editor);
  const patch = (change) => editor.update((e) => ({ ...e, ...change }));

  let statusTimer = null;
  function setStatus(status) {
    patch({ status });
    if (statusTimer !== null) clearTimer(statusTimer);
    statusTimer = setTimer(() => {
      statusTimer = null;
      patch({ status: '' });
    }, STATUS_MS);
  }

  function load(selection) {
    const p = selection >= 0 ? list()[selection] : undefined;
    if (!p) patch({ selection: -1, title: '', text: '' });
    else patch({ selection, title: p.title ?? '', text: p.prompt ?? '' });
  }

  function storeEditor() {
    const { selection, title, text } = now();
    if (selection >= 0 && selection < list().length) state.updatePrompt(selection, title, text);
  }

  let lastTab = get(state.activeTabId);
  const stopTabs = state.activeTabId.subscribe((id) => {
    if (id === lastTab) return;
    lastTab = id;
    load(list().length > 0 ? 0 : -1);
  });

  const tabs = () => get(state.promptTabs) ?? [];

  // "Saved" only for what the storage took, on a disk with room to keep it.
  const stored = () => (state.tabsStored ? get(state.tabsStored) : true);
  function reportSaved(saySaved) {
    const refused = (key) => {
      state.showToast(say(key));
      return false;
    };
    if (!stored()) return refused('notStored');
    const full = state.checkDataDisk ? state.checkDataDisk() : false;
    const settle = (isFull) => {
      if (isFull) return refused('diskFull');
      if (!stored()) return refused('notStored');
      saySaved(say('saved'));
      return true;
    };
    return full === false ? settle(false) : Promise.resolve(full).then(settle);
  }

  return {
    editor,
    destroy() {
      stopTabs();
      if (statusTimer !== null) clearTimer(statusTimer);
      statusTimer = null;
    },
    setTitle: (title) => patch({ title }),
    setText: (text) => patch({ text }),

    select(index) {
      storeEditor();
      load(index);
      patch({ status: '' });
    },
    add() {
      storeEditor();
      state.addPrompt('New Prompt', '');
      patch({ title: 'New Prompt', text: '' });
      later(() => load(list().length - 1));
    },
    duplicate() {
      const { selection } = now();
      if (selection < 0) return;
      storeEditor();
      state.duplicatePrompt(selection);
      later(() => {
        load(selection + 1);
        setStatus(say('duplicated'));
      });
    },
    remove() {
      const { selection } = now();
      if (selection < 0) return;
      state.deletePrompt(selection);
      later(() => {
        const n = list().length;
        load(n > 0 ? Math.min(selection, n - 1) : -1);
        setStatus(say('deleted'));
      });
    },
    moveUp() {
      const { selection } = now();
      if (selection <= 0) return;
      storeEditor();
      state.movePrompt(selection, selection - 1);
      patch({ selection: selection - 1 });
    },
    moveDown() {
      const { selection } = now();
      if (selection < 0 || selection >= list().length - 1) return;
      storeEditor();
      state.movePrompt(selection, selection + 1);
      patch({ selection: selection + 1 });
    },
    // Resolves (or gives at once, with no disk to ask) whether it was stored;
    // the editor keeps its text either way.
    save() {
      storeEditor();
      return reportSaved((text) => {
        setStatus(text);
        state.showToast(text);
      });
    },
    // Save & Close: the caller hides the window when it was stored.
    saveAndClose() {
      storeEditor();
      return reportSaved((text) => state.showToast(text));
    },

    chooseTab: (id) => state.setActiveTab(id),
    renameTab(id, text) {
      const name = String(text ?? '').trim();
      if (name !== '') state.renamePromptTab(id, name);
    },
    deleteTab(id) {
      if (tabs().length <= 1) return;
      state.deletePromptTab(id);
      setStatus(say('deleted'));
    },
    addTab() {
      state.addPromptTab('New Tab');
      if (stored()) setStatus(say('saved'));
    },
  };
}
