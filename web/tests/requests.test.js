import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {
  OUTPUT_ONLY_SUFFIX,
  buildAiHttpRequest,
  buildRefineHttpRequest,
  countWords,
  fetchAiDirect,
  fetchRefineDirect,
  sendAiRequest,
  sendRefineRequest,
} from '../src/lib/requests.js';

// A provider stand-in on 127.0.0.1: records each request and answers with
// the status and body queued for its path.
let server;
let base;
const seen = [];
const replies = new Map();

before(async () => {
  server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString('utf8') });
      const [status, body] = replies.get(req.url) ?? [200, '{}'];
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(body);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
});

after(() => new Promise((r) => server.close(r)));

let pathCounter = 0;
function endpoint(status, body) {
  const path = `/p${++pathCounter}/chat/completions`;
  replies.set(path, [status, typeof body === 'string' ? body : JSON.stringify(body)]);
  return { url: base + path, last: () => seen.filter((s) => s.url === path).at(-1) };
}

const req = (over = {}) => ({
  provider: 'OpenAI',
  apiUrl: 'http://unused.invalid/',
  apiKey: 'sk-1',
  model: 'm-1',
  systemPrompt: 'Do it.',
  userText: 'Hello',
  ...over,
});
const refine = (over = {}) => {
  const { userText: _drop, ...r } = req(over);
  return { currentResult: 'Answer', feedback: 'shorter', ...r, ...over };
};
const sys = JSON.stringify('Do it.' + OUTPUT_ONLY_SUFFIX);

test('the instruction suffix', () => {
  assert.equal(OUTPUT_ONLY_SUFFIX.length, 251);
  assert.ok(OUTPUT_ONLY_SUFFIX.startsWith(' IMPORTANT: You are a direct text transformation API.'));
  assert.ok(OUTPUT_ONLY_SUFFIX.endsWith('greetings, explanations, or notes.'));
  assert.match(OUTPUT_ONLY_SUFFIX, /^[\x20-\x7e]+$/);
});

test('request bodies and headers', async (t) => {
  const openAiHeaders = (key = 'sk-1') => ({ Authorization: `Bearer ${key}`, 'Content-Type': 'application/json; charset=utf-8' });
  const anthropicHeaders = (key = 'sk-1') => ({ 'x-api-key': key, 'anthropic-version': '2023-06-01', 'content-type': 'application/json' });
  // [name, built request, expected headers, expected body]
  const cases = [
    ['OpenAI style', buildAiHttpRequest(req()), openAiHeaders(),
      `{"model":"m-1","messages":[{"role":"system","content":${sys}},{"role":"user","content":"Hello"}],"stream":false,"temperature":0.5}`],
    ['"claude" in lower case is OpenAI style', buildAiHttpRequest(req({ provider: 'claude' })), openAiHeaders(),
      `{"model":"m-1","messages":[{"role":"system","content":${sys}},{"role":"user","content":"Hello"}],"stream":false,"temperature":0.5}`],
    ['Anthropic style', buildAiHttpRequest(req({ provider: 'Claude' })), anthropicHeaders(),
      `{"model":"m-1","system":${sys},"messages":[{"role":"user","content":"Hello"}],"max_tokens":4096,"temperature":0.5}`],
    ['OpenRouter adds two headers', buildAiHttpRequest(req({ provider: 'OpenRouter' })),
      { ...openAiHeaders(), 'HTTP-Referer': 'http://localhost', 'X-Title': 'Kelvo' },
      `{"model":"m-1","messages":[{"role":"system","content":${sys}},{"role":"user","content":"Hello"}],"stream":false,"temperature":0.5}`],
    ['"openrouter" in lower case does not', buildAiHttpRequest(req({ provider: 'openrouter' })), openAiHeaders(),
      `{"model":"m-1","messages":[{"role":"system","content":${sys}},{"role":"user","content":"Hello"}],"stream":false,"temperature":0.5}`],
    ['empty key, OpenAI style', buildAiHttpRequest(req({ apiKey: '' })), openAiHeaders(''),
      `{"model":"m-1","messages":[{"role":"system","content":${sys}},{"role":"user","content":"Hello"}],"stream":false,"temperature":0.5}`],
    ['empty key, Anthropic style', buildAiHttpRequest(req({ provider: 'Claude', apiKey: '' })), anthropicHeaders(''),
      `{"model":"m-1","system":${sys},"messages":[{"role":"user","content":"Hello"}],"max_tokens":4096,"temperature":0.5}`],
    ['empty system prompt gives the suffix alone', buildAiHttpRequest(req({ systemPrompt: '', userText: '' })), openAiHeaders(),
      `{"model":"m-1","messages":[{"role":"system","content":${JSON.stringify(OUTPUT_ONLY_SUFFIX)}},{"role":"user","content":""}],"stream":false,"temperature":0.5}`],
    ['escapes and non-ASCII text', buildAiHttpRequest(req({ userText: 'a"b\\c\nd é 中\u0001' })), openAiHeaders(),
      `{"model":"m-1","messages":[{"role":"system","content":${sys}},{"role":"user","content":"a\\"b\\\\c\\nd é 中\\u0001"}],"stream":false,"temperature":0.5}`],
    ['refinement, OpenAI style', buildRefineHttpRequest(refine()), openAiHeaders(),
      `{"model":"m-1","messages":[{"role":"system","content":${sys}},{"role":"user","content":"Answer"},{"role":"assistant","content":"Answer"},{"role":"user","content":"shorter"}],"stream":false,"temperature":0.5}`],
    ['refinement, Anthropic style', buildRefineHttpRequest(refine({ provider: 'Claude' })), anthropicHeaders(),
      `{"model":"m-1","system":${sys},"messages":[{"role":"user","content":"Answer"},{"role":"assistant","content":"Answer"},{"role":"user","content":"shorter"}],"max_tokens":4096,"temperature":0.5}`],
  ];
  for (const [name, built, headers, body] of cases) {
    await t.test(name, () => {
      assert.equal(built.url, 'http://unused.invalid/');
      assert.deepEqual(built.headers, headers);
      assert.equal(built.body, body);
    });
  }
});

test('the fallback posts to the endpoint unchanged', async (t) => {
  const cases = [
    ['OpenAI style', req({ provider: 'OpenRouter', apiKey: 'sk-or' }), fetchAiDirect, buildAiHttpRequest],
    ['Anthropic style', req({ provider: 'Claude', apiKey: '' }), fetchAiDirect, buildAiHttpRequest],
    ['refinement', refine({ userText: 'x' }), fetchRefineDirect, buildRefineHttpRequest],
  ];
  for (const [name, request, send, build] of cases) {
    await t.test(name, async () => {
      const ep = endpoint(200, { choices: [{ message: { content: 'ok' } }], content: [{ text: 'ok' }] });
      assert.equal(await send({ ...request, apiUrl: ep.url }), 'ok');
      const got = ep.last();
      const want = build({ ...request, apiUrl: ep.url });
      assert.equal(got.method, 'POST');
      assert.equal(base + got.url, ep.url);
      assert.equal(got.body, want.body);
      for (const [k, v] of Object.entries(want.headers)) {
        // HTTP trims a value's trailing blanks: "Bearer " arrives as "Bearer".
        assert.equal(got.headers[k.toLowerCase()], v.trim(), k);
      }
      assert.equal('x-api-key' in got.headers, request.provider === 'Claude');
      assert.equal('http-referer' in got.headers, request.provider === 'OpenRouter');
    });
  }
});

test('reading the reply', async (t) => {
  // [name, provider, status, body, expected answer or error matcher]
  const long = 'x'.repeat(500);
  const accented = 'é'.repeat(150) + 'y'.repeat(100);
  const cases = [
    ['OpenAI answer, untrimmed', 'OpenAI', 200, { choices: [{ message: { content: '  hi \n' } }] }, '  hi \n'],
    ['OpenAI empty choices', 'OpenAI', 200, { choices: [] }, ''],
    ['OpenAI no choices', 'OpenAI', 200, {}, ''],
    ['OpenAI content null', 'OpenAI', 200, { choices: [{ message: { content: null } }] }, ''],
    ['Anthropic first text', 'Claude', 200, { content: [{ text: 'first' }, { text: 'second' }] }, 'first'],
    ['Anthropic first element without text', 'Claude', 200, { content: [{ type: 'x' }, { text: 'second' }] }, ''],
    ['Anthropic text is a number', 'Claude', 200, { content: [{ text: 5 }] }, ''],
    ['Anthropic empty content', 'Claude', 200, { content: [] }, ''],
    ['JSON null reply', 'Claude', 200, 'null', ''],
    ['status 404, long body cut to 200', 'OpenAI', 404, long, { message: `API Error 404: ${'x'.repeat(200)}` }],
    ['status 500, short body whole', 'OpenAI', 500, 'boom', { message: 'API Error 500: boom' }],
    ['cut counts string units, not bytes', 'OpenAI', 401, accented, { message: `API Error 401: ${'é'.repeat(150)}${'y'.repeat(50)}` }],
    ['status 299 is still success', 'OpenAI', 299, { choices: [{ message: { content: 'edge' } }] }, 'edge'],
    ['a cut never splits a surrogate pair', 'OpenAI', 502, 'x'.repeat(199) + '\u{1F600}tail', { message: `API Error 502: ${'x'.repeat(199)}` }],
    ['status 300 is an error', 'OpenAI', 300, 'moved', { message: 'API Error 300: moved' }],
    ['body that is not JSON', 'OpenAI', 200, 'not json', SyntaxError],
  ];
  for (const [name, provider, status, body, want] of cases) {
    await t.test(name, async () => {
      const ep = endpoint(status, body);
      const run = fetchAiDirect(req({ provider, apiUrl: ep.url }));
      if (typeof want === 'string') assert.equal(await run, want);
      else await assert.rejects(run, want);
    });
  }
  await t.test('a request that cannot be sent rejects with the fetch error', async () => {
    const closed = http.createServer();
    await new Promise((r) => closed.listen(0, '127.0.0.1', r));
    const port = closed.address().port;
    await new Promise((r) => closed.close(r));
    await assert.rejects(fetchAiDirect(req({ apiUrl: `http://127.0.0.1:${port}/x` })), TypeError);
  });
});

test('in the shell the commands carry the request', async (t) => {
  const calls = [];
  const invoke = async (command, args) => {
    calls.push([command, JSON.stringify(args)]);
    return 'answer';
  };
  await t.test('call_ai', async () => {
    assert.equal(await sendAiRequest(req(), { inShell: true, invoke }), 'answer');
    assert.deepEqual(calls.at(-1), [
      'call_ai',
      '{"request":{"provider":"OpenAI","api_url":"http://unused.invalid/","api_key":"sk-1","model":"m-1","system_prompt":"Do it.","user_text":"Hello"}}',
    ]);
  });
  await t.test('call_ai_refine', async () => {
    await sendRefineRequest(refine(), { inShell: true, invoke });
    assert.deepEqual(calls.at(-1), [
      'call_ai_refine',
      '{"request":{"provider":"OpenAI","api_url":"http://unused.invalid/","api_key":"sk-1","model":"m-1","system_prompt":"Do it.","current_result":"Answer","feedback":"shorter"}}',
    ]);
  });
  await t.test('a command error is passed on as it is', async () => {
    const failing = () => Promise.reject('Request failed: nope');
    await assert.rejects(sendAiRequest(req(), { inShell: true, invoke: failing }), (e) => e === 'Request failed: nope');
  });
  await t.test('outside the shell the page posts itself', async () => {
    const ep = endpoint(200, { choices: [{ message: { content: 'direct' } }] });
    assert.equal(await sendAiRequest(req({ apiUrl: ep.url }), { inShell: false }), 'direct');
    assert.equal(await sendRefineRequest(refine({ apiUrl: ep.url }), { inShell: false }), 'direct');
  });
});

test('countWords', async (t) => {
  const cases = [
    ['empty', '', 0],
    ['blanks and line breaks only', '  \n\r\n \t ', 0],
    ['three words, two blanks and a tab, final line feed', 'one  two\tthree\n', 3],
    ['no-break space separates', 'a\u00a0b', 2],
    ['narrow no-break and ideographic spaces separate', 'a\u202fb\u3000c', 3],
    ['byte order mark counts as white space', '\ufeffa\ufeffb', 2],
    ['zero-width space does not separate', 'a\u200bb', 1],
    ['zero-width space alone is a word', '\u200b', 1],
    ['en quad to hair space separate', 'a\u2000b\u200ac', 3],
    ['line and paragraph separators', 'a\u2028b\u2029c', 3],
    ['punctuation is part of a word', 'Hello, world!', 2],
  ];
  for (const [name, text, want] of cases) {
    await t.test(name, () => assert.equal(countWords(text), want));
  }
});
