import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cutText, ellipsize } from '../src/lib/text.js';

const face = '\u{1F600}'; // two UTF-16 units

test('cuts count UTF-16 units and never split a surrogate pair', () => {
  const rows = [
    // text, limit, cut, ellipsized
    ['abc', 3, 'abc', 'abc'],
    ['abcd', 3, 'abc', 'abc\u2026'],
    ['', 3, '', ''],
    ['ab' + face, 3, 'ab', 'ab\u2026'], // the pair would straddle the limit
    ['ab' + face, 4, 'ab' + face, 'ab' + face],
    ['a' + face + 'b', 3, 'a' + face, 'a' + face + '\u2026'],
    [face, 1, '', '\u2026'],
  ];
  for (const [text, limit, cut, shown] of rows) {
    assert.equal(cutText(text, limit), cut, `cut ${JSON.stringify(text)} at ${limit}`);
    assert.equal(ellipsize(text, limit), shown, `ellipsize ${JSON.stringify(text)} at ${limit}`);
  }
});
