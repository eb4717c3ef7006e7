// The test kit itself: a wait ends at its deadline whatever its tries do, an
// inspector call to a page that stopped answering fails in time, and a start
// that does not bring up a page, or a program that ends under a call, says
// where the program stands.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Desktop, Page, openPages, sleep, startKelvo, waitFor } from './harness.js';

describe('the whole-program kit', () => {
  it('ends a wait at its deadline, also when a try never returns', async () => {
    const start = Date.now();
    await assert.rejects(waitFor('nothing', () => new Promise(() => {}), 300), /timed out waiting for nothing: a try took longer/);
    assert.ok(Date.now() - start < 2000, `${Date.now() - start} ms`);
  });

  it('fails a call to a stopped page in time, and reports a start that brings up no page and a program that ends under a call', async () => {
    const desktop = await Desktop.start();
    try {
      const kelvo = await startKelvo(desktop);
      const { main, overlay } = await openPages(kelvo);
      const web = desktop.webProcessOf(kelvo.pid);
      process.kill(Number(web), 'SIGSTOP');
      try {
        await assert.rejects(main.send('Runtime.evaluate', { expression: '1' }, 1000), /the inspector call Runtime.evaluate took longer than 1000 ms/);
      } finally {
        process.kill(Number(web), 'SIGCONT');
      }
      assert.equal(await main.eval('1 + 1'), 2);
      // A page that never comes: the program's own lines and its threads' stacks.
      await assert.rejects(Page.open(kelvo.inspectorPort, '/none.html', 1000), (err) => {
        assert.match(err.message, /timed out waiting for the inspector target \/none.html/);
        assert.match(err.message, /its output:\n[^]*\[app_lib\]\[INFO\] Main window found at startup/);
        assert.match(err.message, new RegExp(`stacks of ${kelvo.pid}:\\nThread [^]*Thread 1 [^]*#\\d+ .*gtk_main`));
        assert.match(err.message, new RegExp(`stacks of ${web}:\\nThread [^]*Thread 1 `));
        return true;
      });
      // A program that ends under a pending call: what it printed, and how it ended.
      const pending = main.eval('new Promise(() => {})');
      await sleep(200);
      process.kill(kelvo.pid, 'SIGKILL');
      await assert.rejects(pending, (err) => {
        assert.match(err.message, /^the inspector connection closed; it ended with \{"code":null,"signal":"SIGKILL"\}/);
        assert.match(err.message, /its output:\n[^]*Main window found at startup/);
        return true;
      });
      overlay.close();
    } finally {
      await desktop.stop();
    }
  });
});
