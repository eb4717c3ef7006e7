// Screenshots of every overlay view in both themes, the card on a transparent
// window as the desktop shows it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshotPath } from './harness.js';
import { openOverlay, settingsWith, settle, storageWith, tabsWith, fivePrompts, overlayBrowser } from './overlayHelpers.js';

const { browser, contexts } = await overlayBrowser();

const selection = 'Our team have finished the report yesterday and we sends it to the client tomorrow morning.';
const answer = 'Our team finished the report yesterday, and we will send it to the client tomorrow morning.';
const history = [{ promptTitle: 'Fix grammar', input: 'x', output: 'The meeting is moved to Thursday at 10:00.', timestamp: Date.parse('2025-12-31T23:00:00Z') }];
const tabs = tabsWith(fivePrompts, [
  { id: 't2', name: 'Prompting', prompts: [] },
  { id: 't3', name: 'Meta', prompts: [] },
]);

async function shoot(page, name) {
  await settle(page, 300);
  const card = page.locator('.window-wrapper');
  const file = screenshotPath(name);
  await card.screenshot({ path: file, animations: 'disabled', omitBackground: true });
  return file;
}

for (const theme of ['dark', 'light']) {
  test(`screenshots, ${theme}`, async () => {
    const storage = storageWith({ settings: settingsWith({ theme }), tabs, history });
    const o = await openOverlay(browser, { storage, replies: { capture_selection: selection } });
    contexts.push(o.context);
    const { page, shell } = o;
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await shoot(page, `overlay-menu-${theme}`);

    await page.getByRole('button', { name: 'History' }).click();
    await shoot(page, `overlay-history-${theme}`);
    await page.keyboard.press('Escape');

    const run = shell.hold('call_ai');
    await page.keyboard.press('1');
    await run.called;
    await shoot(page, `overlay-loading-${theme}`);
    run.release(answer);
    await page.locator('.overlay-content[data-view="result"]').waitFor();
    await shoot(page, `overlay-result-${theme}`);

    shell.replies.call_ai = () => {
      throw 'HTTP 401: {"error":{"message":"Authentication Fails, Your api key: ****test is invalid","type":"authentication_error"}}';
    };
    await page.keyboard.press('Backspace');
    await page.keyboard.press('2');
    await page.locator('.overlay-content[data-view="error"]').waitFor();
    await shoot(page, `overlay-error-${theme}`);

    const pasteFails = () => {
      throw new Error('The source window did not take the focus');
    };
    const failed = await openOverlay(browser, { storage, replies: { call_ai: answer, paste_in_source: pasteFails } });
    contexts.push(failed.context);
    await failed.page.keyboard.press('1');
    await failed.page.locator('.overlay-content[data-view="result"]').waitFor();
    await settle(failed.page);
    await failed.page.keyboard.press('2');
    await failed.page.locator('.overlay-content[data-view="paste-failed"]').waitFor();
    await shoot(failed.page, `overlay-paste-failed-${theme}`);

    const nokey = await openOverlay(browser, { storage: storageWith({ settings: settingsWith({ theme }, { apiKey: '' }) }), wait: 'no-key' });
    contexts.push(nokey.context);
    await shoot(nokey.page, `overlay-no-key-${theme}`);

    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
  });
}
