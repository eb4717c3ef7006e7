// Opening the main window's page for the browser tests.
import { promptsVersion } from '../../src/lib/defaultPrompts.js';

export const MAIN_SIZE = { width: 600, height: 500 };

// Opens "index" as the main window with the given stored settings (merged
// into the defaults by the page) and waits until the root has mounted.
export async function openMain(b, shell, { settings = {}, storage = {}, viewport = MAIN_SIZE } = {}) {
  const opened = await shell.open(b, 'index', {
    viewport,
    storage: { mp_prompts_version: String(promptsVersion), mp_settings: settings, ...storage },
  });
  await shell.until((cs) => cs.some((c) => c.page === 'main' && c.cmd === 'check_nav'));
  return opened;
}

export const storedSettings = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('mp_settings')));

// Commands after the n-th call, without the bridge's own event bookkeeping and the polls.
export function commandsSince(shell, n) {
  return shell.calls
    .slice(n)
    .map((c) => c.cmd)
    .filter((c) => !c.startsWith('event:') && c !== 'check_nav');
}

// shell.until with a bound in real time: a send that never comes fails the test.
export function soon(shell, pred, ms = 10_000) {
  let timer;
  return Promise.race([
    shell.until(pred).finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`not seen within ${ms} ms`)), ms);
    }),
  ]);
}

// Stops the page clock just ahead of the page's present time (a far jump would
// first run every poll in between).
export async function pauseSoon(page, ms = 1000) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + ms);
}
