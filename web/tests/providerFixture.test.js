// The native client and the pages' fallback must build the same requests:
// both are checked against one shared table of cases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { buildAiHttpRequest, buildRefineHttpRequest } from '../src/lib/requests.js';

const fixture = fileURLToPath(new URL('../../tests/fixtures/provider_requests.json', import.meta.url));
const present = existsSync(fixture);

// The bridge record (snake_case) as the page holds it.
function pageRequest(r) {
  const pick = (snake, camel) => (Object.hasOwn(r, snake) ? r[snake] : r[camel]);
  return {
    provider: r.provider,
    apiUrl: pick('api_url', 'apiUrl'),
    apiKey: pick('api_key', 'apiKey'),
    model: r.model,
    systemPrompt: pick('system_prompt', 'systemPrompt'),
    userText: pick('user_text', 'userText'),
    currentResult: pick('current_result', 'currentResult'),
    feedback: r.feedback,
  };
}

function headerMap(h) {
  return Array.isArray(h) ? Object.fromEntries(h.map((x) => (Array.isArray(x) ? x : [x.name, x.value]))) : h;
}

test('fallback requests match the native client', { skip: present ? false : 'shared fixture not present' }, async (t) => {
  const data = JSON.parse(readFileSync(fixture, 'utf8'));
  const cases = Array.isArray(data) ? data : data.cases;
  assert.ok(cases.length > 0);
  for (const [i, c] of cases.entries()) {
    await t.test(c.name ?? `${i}: ${c.command} ${c.request.provider}`, () => {
      const build = c.command === 'call_ai_refine' ? buildRefineHttpRequest : buildAiHttpRequest;
      const got = build(pageRequest(c.request));
      assert.equal(got.url, c.expected.url);
      assert.deepEqual(got.headers, headerMap(c.expected.headers));
      assert.equal(got.body, c.expected.body);
    });
  }
});
