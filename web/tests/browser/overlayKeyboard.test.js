// The overlay page in Chromium against the stand-in shell: a paste-back that
// fails, the keyboard (tab pills, highlight and focus, focused buttons), the
// preview's direction, the tab bar's wheel and the fits while typing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { flowNames, settle, storageWith, tabsWith, viewOf, overlayBrowser } from './overlayHelpers.js';

const { open } = await overlayBrowser();

async function toResult(options = {}) {
  const o = await open({ ...options, replies: { call_ai: 'The answer', ...options.replies } });
  await o.page.keyboard.press('1');
  await o.page.locator('.overlay-content[data-view="result"]').waitFor();
  await settle(o.page);
  return o;
}

const activeText = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
const activeTab = (page) => page.locator('[role="tab"][aria-selected="true"]').innerText();

test('a paste-back that fails is told in the overlay, with the answer left on the clipboard', async () => {
  const { shell, page } = await toResult({ replies: { paste_in_source: () => { throw new Error('The source window did not take the focus'); } } });
  const mark = shell.calls.length;
  await page.keyboard.press('2');
  await page.locator('.overlay-content[data-view="paste-failed"]').waitFor();
  const text = await page.locator('.overlay-content').innerText();
  assert.match(text, /The source window did not take the focus/);
  assert.match(text, /answer is on the clipboard/);
  await settle(page);
  assert.deepEqual(flowNames(shell, mark).filter((n) => n !== 'window:center'),
    ['copy_to_clipboard', 'hide_overlay', 'paste_in_source', 'show_overlay']);

  // Closing keeps the answer on the clipboard.
  const closing = shell.calls.length;
  await page.keyboard.press('Escape');
  await shell.call('hide_overlay', 2);
  assert.ok(!flowNames(shell, closing).includes('restore_clipboard'));
  assert.equal(await viewOf(page), 'hidden');
});

test('the tab pills follow the tabs pattern: arrows, Home and End move and choose', async () => {
  const more = [
    { id: 't2', name: 'Second', prompts: [{ id: 's', title: 'Only in the second', prompt: 'x' }] },
    { id: 't3', name: 'Third', prompts: [] },
  ];
  const { page } = await open({ storage: storageWith({ tabs: tabsWith(undefined, more) }) });
  await page.getByRole('tab', { name: 'Writing' }).focus();
  for (const [key, tab] of [['ArrowRight', 'Second'], ['ArrowRight', 'Third'], ['ArrowRight', 'Writing'],
    ['ArrowLeft', 'Third'], ['Home', 'Writing'], ['End', 'Third']]) {
    await page.keyboard.press(key);
    await settle(page);
    assert.equal(await activeTab(page), tab, `after ${key}`);
    assert.equal(await activeText(page), tab, `focus after ${key}`);
  }
  await page.keyboard.press('ArrowLeft');
  await settle(page);
  assert.ok(await page.getByText('Only in the second').isVisible());
  assert.equal(await page.evaluate(() => localStorage.getItem('mp_active_tab')), '"t2"');
});

test('the highlight and the focus are one entry; Enter with none highlighted runs nothing', async () => {
  const { shell, page } = await open();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await settle(page);
  assert.equal(await page.locator('.entry.highlighted').count(), 1);
  assert.match(await activeText(page), /^Make it shorter/);
  assert.match(await page.locator('.entry.highlighted').innerText(), /^Make it shorter/);

  // Tab moves the focus, and the highlight with it.
  await page.keyboard.press('Tab');
  await settle(page);
  assert.match(await activeText(page), /^Formal tone/);
  assert.match(await page.locator('.entry.highlighted').innerText(), /^Formal tone/);

  // The pointer leaves: nothing highlighted, nothing focused, Enter does nothing.
  const box = await page.locator('.entry').nth(3).boundingBox();
  await page.mouse.move(box.x + 10, box.y + 5);
  await page.mouse.move(5, 5);
  await settle(page);
  assert.equal(await page.locator('.entry.highlighted').count(), 0);
  const mark = shell.calls.length;
  await page.keyboard.press('Enter');
  await settle(page);
  assert.ok(!flowNames(shell, mark).includes('call_ai'));
  assert.equal(await viewOf(page), 'menu');
});

test('Enter and Space on a focused button do what the button says', async () => {
  const cases = [
    ['Replace [2]', 'Enter', 'paste_in_source'],
    ['Replace [2]', ' ', 'paste_in_source'],
    ['Back', 'Enter', 'show_overlay'],
    ['Close', ' ', 'restore_clipboard'],
  ];
  for (const [button, key, expected] of cases) {
    const { shell, page, context } = await toResult();
    await page.getByRole('button', { name: button, exact: true }).first().focus();
    const mark = shell.calls.length;
    await page.keyboard.press(key);
    await shell.until((cs) => cs.slice(mark).some((c) => c.cmd === expected));
    await settle(page);
    const names = flowNames(shell, mark);
    if (expected !== 'restore_clipboard') assert.ok(!names.includes('restore_clipboard'), `${button} ${key}: ${names}`);
    if (button !== 'Replace [2]') assert.ok(!names.includes('copy_to_clipboard'), `${button} ${key}: ${names}`);
    await context.close();
  }
});

test('a cut right-to-left preview keeps its "…" at its own end', async () => {
  const rtl = 'שלום עולם זהו טקסט ארוך מאוד שנבחר באפליקציה אחרת';
  const { page } = await open({ replies: { capture_selection: rtl } });
  const order = await page.evaluate(() => {
    const bdi = document.querySelector('.preview bdi');
    const node = bdi.firstChild;
    const at = (i) => {
      const r = document.createRange();
      r.setStart(node, i);
      r.setEnd(node, i + 1);
      return r.getBoundingClientRect().left;
    };
    return { first: at(0), ellipsis: at(node.length - 1) };
  });
  assert.ok(order.ellipsis < order.first, `the "…" at ${order.ellipsis}, the first letter at ${order.first}`);
});

// (Headless Chromium draws no scrollbars at all, so only the wheel is tested.)
test('the tab bar scrolls by the plain wheel', async () => {
  const more = Array.from({ length: 8 }, (_, i) => ({ id: `x${i}`, name: `Tab with a long name ${i + 1}`, prompts: [] }));
  const { page } = await open({ storage: storageWith({ tabs: tabsWith(undefined, more) }) });
  const bar = page.getByRole('tablist');
  const box = await bar.boundingBox();
  await page.mouse.move(box.x + 50, box.y + 10);
  await page.mouse.wheel(0, 120);
  await settle(page);
  assert.ok((await bar.evaluate((el) => el.scrollLeft)) > 0);
});

test('typing in the custom or refine input sends no unchanged window size', async () => {
  const { shell, page } = await toResult();
  await page.getByPlaceholder(/Refine/).click();
  await settle(page);
  const mark = shell.calls.length;
  await page.keyboard.type('shorter please');
  await settle(page, 200);
  assert.deepEqual(shell.calls.slice(mark).filter((c) => c.cmd === 'window:set_size'), []);
});
