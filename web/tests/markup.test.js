// Page text (captured selections, answers, error bodies, stored names) is
// always put in as text: no view may parse a value as HTML.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'src');

function files(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(path.join(dir, e.name)) : [path.join(dir, e.name)]);
}

test('no view inserts HTML from a value', () => {
  const offenders = files(src)
    .filter((f) => /\.(svelte|js)$/.test(f))
    .filter((f) => /\{@html|\.innerHTML\s*=|insertAdjacentHTML|outerHTML\s*=/.test(fs.readFileSync(f, 'utf8')))
    .map((f) => path.relative(src, f));
  assert.deepEqual(offenders, []);
});
