// Prompt tabs: load (stored tabs, else the older flat list, else the
// defaults), the active tab, the update question and every edit.

import { derived, get, writable } from 'svelte/store';
import { defaultPromptTabs, promptsVersion } from './defaultPrompts.js';
import { isRecord, readJson, readText, removeKey, saveStored, writeText } from './storage.js';
import { recordStore, textStore } from './storeKit.js';

export { defaultPromptTabs, promptsVersion };

export const TABS_KEY = 'mp_prompt_tabs';
export const ACTIVE_TAB_KEY = 'mp_active_tab';
export const VERSION_KEY = 'mp_prompts_version';
export const OLD_PROMPTS_KEY = 'mp_prompts';

function freshDefaults() {
  return structuredClone(defaultPromptTabs);
}

// Absent or empty reads as 0; anything but a decimal integer is no version.
export function readPromptsVersion(storage) {
  const text = readText(storage, VERSION_KEY);
  if (text === null || text === '') return 0;
  return /^[+-]?\d+$/.test(text) ? Number.parseInt(text, 10) : Number.NaN;
}

function nonEmptyList(v) {
  return Array.isArray(v) && v.length > 0 ? v : null;
}

// Text of a stored member: another type becomes its text, absent becomes "".
function asText(v) {
  if (typeof v === 'string') return v;
  if (v === null || v === undefined) return '';
  if (typeof v === 'object') {
    try {
      return JSON.stringify(v) ?? '';
    } catch {
      return '';
    }
  }
  return String(v);
}

// An id that is a text (a number counts as its text) and not empty, else null.
function idText(v) {
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return typeof v === 'string' && v !== '' ? v : null;
}

// A fresh id of the form `${prefix}${n}`, the smallest n from 1 that is not taken.
// Chosen from the list alone, so both windows repair one stored list alike.
function freshId(prefix, taken) {
  for (let n = 1; ; n += 1) {
    const id = `${prefix}${n}`;
    if (!taken.has(id)) return id;
  }
}

// Ids that stand more than once, and ids that are missing, give their second
// and later holders fresh ones; the first holder keeps the id.
function uniqueIds(list, prefix) {
  const kept = list.map((item) => idText(item.id));
  const taken = new Set(kept.filter((id) => id !== null));
  const seen = new Set();
  return list.map((item, i) => {
    let id = kept[i];
    if (id === null || seen.has(id)) {
      id = freshId(prefix, taken);
      taken.add(id);
    }
    seen.add(id);
    return id;
  });
}

function repairPrompts(list) {
  const prompts = (Array.isArray(list) ? list : []).filter(isRecord);
  const ids = uniqueIds(prompts, '');
  return prompts.map((p, i) => ({ ...p, id: ids[i], title: asText(p.title), prompt: asText(p.prompt) }));
}

// A stored tab list as the pages can show it: entries that are not records
// go, every tab and every prompt of a tab gets an id of its own, and names,
// titles and texts are texts. Gives the list itself when nothing needed it.
export function repairTabs(list) {
  const tabs = list.filter(isRecord);
  const ids = uniqueIds(tabs, 'tab-');
  const repaired = tabs.map((t, i) => ({ ...t, id: ids[i], name: asText(t.name), prompts: repairPrompts(t.prompts) }));
  return JSON.stringify(repaired) === JSON.stringify(list) ? list : repaired;
}

// Gives { tabs, needsUpdate }; may remove the older list or write the version.
export function loadPromptTabs(storage) {
  const version = readPromptsVersion(storage);
  const read = readJson(storage, TABS_KEY);
  const stored = nonEmptyList(Array.isArray(read) ? repairTabs(read) : read);
  if (stored) return { tabs: stored, needsUpdate: version < promptsVersion };
  const old = nonEmptyList(readJson(storage, OLD_PROMPTS_KEY));
  if (old) {
    removeKey(storage, OLD_PROMPTS_KEY);
    // The version stays unwritten: the next load asks the update question.
    return {
      tabs: repairTabs([
        { id: 'tab-texte', name: 'Texte', prompts: old },
        { id: 'tab-ai-prompting', name: 'AI Prompting', prompts: [] },
        { id: 'tab-ai-meta', name: 'AI Meta', prompts: [] },
      ]),
      needsUpdate: false,
    };
  }
  writeText(storage, VERSION_KEY, String(promptsVersion));
  return { tabs: freshDefaults(), needsUpdate: false };
}

function idOf(tab) {
  return tab !== null && typeof tab === 'object' ? tab.id : undefined;
}

export function activeTabAtLoad(storage, tabs) {
  const first = idOf(tabs[0]);
  const fallback = typeof first === 'string' ? first : 'tab-texte';
  const stored = readJson(storage, ACTIVE_TAB_KEY);
  if (typeof stored === 'string' && tabs.some((t) => idOf(t) === stored)) return stored;
  return fallback;
}

export function promptsOf(tabs, activeId) {
  if (!Array.isArray(tabs) || tabs.length === 0) return [];
  const tab = tabs.find((t) => idOf(t) === activeId) ?? tabs[0];
  return Array.isArray(tab?.prompts) ? tab.prompts : [];
}

function within(list, index) {
  return Number.isInteger(index) && index >= 0 && index < list.length;
}

export function createPromptState({ storage, now = Date.now }) {
  const loaded = loadPromptTabs(storage);
  // Whether the storage took the latest write of the tabs: each write holds
  // the whole list, so while one is refused no edit since is stored.
  const tabsStored = writable(true);
  const promptTabs = recordStore(loaded.tabs, (tabs) => {
    const ok = saveStored(TABS_KEY, tabs, storage);
    if (ok !== get(tabsStored)) tabsStored.set(ok);
  });
  const activeTabId = textStore(activeTabAtLoad(storage, loaded.tabs), (id) =>
    saveStored(ACTIVE_TAB_KEY, id, storage),
  );
  const needsPromptUpdate = writable(loaded.needsUpdate);
  const prompts = derived([promptTabs, activeTabId], ([$tabs, $active]) => promptsOf($tabs, $active));

  let idCounter = now();
  const nextId = () => {
    idCounter += 1;
    return idCounter;
  };

  const tabs = () => promptTabs.get();

  // change(list) gives the new prompt list of the active tab, or null for none.
  function updateActivePrompts(change) {
    const active = activeTabId.get();
    const list = tabs();
    const at = list.findIndex((t) => idOf(t) === active);
    if (at < 0) {
      promptTabs.set(list);
      return;
    }
    const current = Array.isArray(list[at].prompts) ? list[at].prompts : [];
    const changed = change(current);
    if (!changed) {
      promptTabs.set(list);
      return;
    }
    promptTabs.set(list.map((t, i) => (i === at ? { ...t, prompts: changed } : t)));
  }

  function firstTabId(list) {
    const id = idOf(list[0]);
    return list.length === 0 ? '' : id;
  }

  return {
    promptTabs,
    tabsStored,
    activeTabId,
    prompts,
    needsPromptUpdate,
    answerPromptUpdate(answer) {
      if (answer === 'replace') {
        promptTabs.set(freshDefaults());
        activeTabId.set(defaultPromptTabs[0].id);
      }
      writeText(storage, VERSION_KEY, String(promptsVersion));
      needsPromptUpdate.set(false);
    },
    addPromptTab(name) {
      const id = `tab-${nextId()}`;
      promptTabs.set([...tabs(), { id, name, prompts: [] }]);
      activeTabId.set(id);
    },
    renamePromptTab(id, name) {
      promptTabs.set(tabs().map((t) => (idOf(t) === id ? { ...t, name } : t)));
    },
    deletePromptTab(id) {
      const list = tabs();
      const rest = list.filter((t) => idOf(t) !== id);
      const next = rest.length === 0 ? list : rest;
      promptTabs.set(next);
      if (!next.some((t) => idOf(t) === activeTabId.get())) activeTabId.set(firstTabId(next));
    },
    setActiveTab(id) {
      activeTabId.set(id);
    },
    addPrompt(title = 'New Prompt', prompt = '') {
      updateActivePrompts((list) => [...list, { id: String(nextId()), title, prompt }]);
    },
    duplicatePrompt(index) {
      updateActivePrompts((list) => {
        if (!within(list, index)) return null;
        const source = list[index];
        const copy = { ...source, id: String(nextId()), title: `${source?.title} (copy)`, prompt: source?.prompt };
        return [...list.slice(0, index + 1), copy, ...list.slice(index + 1)];
      });
    },
    deletePrompt(index) {
      updateActivePrompts((list) => (within(list, index) ? list.filter((_, i) => i !== index) : null));
    },
    updatePrompt(index, title, prompt) {
      updateActivePrompts((list) =>
        within(list, index) ? list.map((p, i) => (i === index ? { ...p, title, prompt } : p)) : null,
      );
    },
    movePrompt(from, to) {
      updateActivePrompts((list) => {
        if (!within(list, from) || !within(list, to)) return null;
        const next = list.slice();
        const [moved] = next.splice(from, 1);
        next.splice(to, 0, moved);
        return next;
      });
    },
    replaceTabs(list) {
      promptTabs.set(list);
    },
  };
}
