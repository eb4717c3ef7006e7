// Shared set-up of the overlay's browser tests: stored settings and tabs, and
// an opening that ends with the menu drawn.
import { after, afterEach } from 'node:test';
import { closeBrowser, launchBrowser, standInShell } from './harness.js';

export function settingsWith(over = {}, provider = {}) {
  const name = over.provider ?? 'DeepSeek';
  return {
    provider: name,
    providers: {
      [name]: { name, apiUrl: 'http://127.0.0.1:9/v1/chat/completions', apiKey: 'sk-test', model: 'model-x', ...provider },
    },
    theme: 'dark',
    language: 'en',
    closeOnClickOutside: true,
    ...over,
  };
}

export const fivePrompts = [
  { id: 'a', title: 'Fix grammar', prompt: 'Fix the grammar.' },
  { id: 'b', title: 'Make it shorter', prompt: 'Shorten it.' },
  { id: 'c', title: 'Formal tone', prompt: 'Make it formal.' },
  { id: 'd', title: 'Translate to English', prompt: 'Translate to English.' },
  { id: 'e', title: 'Bullet points', prompt: 'Turn it into bullet points.' },
];

export function tabsWith(prompts = fivePrompts, more = []) {
  return [{ id: 't1', name: 'Writing', prompts }, ...more];
}

export function storageWith({ settings = settingsWith(), tabs = tabsWith(), history } = {}) {
  const storage = { mp_settings: settings, mp_prompt_tabs: tabs, mp_prompts_version: '2', mp_active_tab: '"t1"' };
  if (history) storage.mp_prompt_history = history;
  return storage;
}

// Commands the tests compare in order (listen registrations, polls and
// window fits left out).
export const flowNames = (shell, from = 0) =>
  shell.calls
    .slice(from)
    .map((c) => c.cmd)
    .filter((n) => !/^event:(un)?listen$|^check_shortcut$|^protect_secret$|^unprotect_secret$|^window:set_size$/.test(n));

// Opens the overlay page and triggers it; resolves once the given view is drawn.
export async function openOverlay(browser, { replies = {}, storage = storageWith(), shell = null, wait = 'menu' } = {}) {
  const sh = shell ?? standInShell({ replies: { capture_selection: 'The selected text', ...replies } });
  const opened = await sh.open(browser, 'overlay', { storage });
  const { page } = opened;
  await sh.listening(page, 'trigger-shortcut');
  await sh.emit('trigger-shortcut', null);
  if (wait) await page.locator(`.overlay-content[data-view="${wait}"]`).waitFor();
  await settle(page);
  return { shell: sh, ...opened };
}

// Lets the page's timers and animation frames run (the clock is faked).
export async function settle(page, ms = 50) {
  await page.clock.runFor(ms);
}

export const viewOf = (page) => page.evaluate(() => document.querySelector('.overlay-content')?.dataset.view ?? 'hidden');

// One browser for a test file; the contexts opened in a test are closed after it.
export async function overlayBrowser() {
  const browser = await launchBrowser();
  const contexts = [];
  afterEach(async () => {
    for (const c of contexts.splice(0)) await c.close().catch(() => {});
  });
  after(closeBrowser);
  async function open(options) {
    const o = await openOverlay(browser, options);
    contexts.push(o.context);
    return o;
  }
  return { browser, contexts, open };
}
