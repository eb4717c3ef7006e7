// The pages' suite: every *.test.js below this folder, handed to node's test
// runner by name. What `node --test <folder>` does differs between Node.js
// versions (20 searches the folder, 22 takes it for a file), names do not.
// Arguments (`npm test -- --test-name-pattern=…`) go to the runner as they are.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function testFiles(dir) {
  return fs.readdirSync(dir, { withFileTypes: true })
    .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
    .flatMap((e) => {
      const file = path.join(dir, e.name);
      if (e.isDirectory()) return testFiles(file);
      return e.isFile() && e.name.endsWith('.test.js') ? [file] : [];
    });
}

const files = testFiles(here).map((f) => path.relative(process.cwd(), f));
if (!files.length) {
  console.error(`no test files under ${here}`);
  process.exit(1);
}
const run = spawnSync(process.execPath, ['--test', ...process.argv.slice(2), ...files], { stdio: 'inherit' });
if (run.error) {
  console.error(`cannot start the test runner: ${run.error.message}`);
  process.exit(1);
}
process.exit(run.status ?? 1);
