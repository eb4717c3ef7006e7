// Provider requests from the pages. In the shell they go through the native
// commands; outside it (an ordinary browser) the page posts them itself with
// the same bodies and headers as the native client.

import { inShell as bridgeInShell, invoke as bridgeInvoke } from './bridge.js';
import { cutText } from './text.js';

export const OUTPUT_ONLY_SUFFIX =
  ' IMPORTANT: You are a direct text transformation API. You MUST output ONLY the final transformed raw text. Do NOT wrap your response in quotes, markdown blocks, or code blocks. Do NOT include ANY conversational text, greetings, explanations, or notes.';

// Must match the native client's value byte for byte.
export const OPENROUTER_REFERER = 'http://localhost';
export const OPENROUTER_TITLE = 'Kelvo';

function safeInShell() {
  try {
    return !!bridgeInShell();
  } catch {
    return false;
  }
}

export const inShell = safeInShell();

export function toAiRequest(req) {
  return {
    provider: req.provider,
    api_url: req.apiUrl,
    api_key: req.apiKey,
    model: req.model,
    system_prompt: req.systemPrompt,
    user_text: req.userText,
  };
}

export function toRefineRequest(req) {
  return {
    provider: req.provider,
    api_url: req.apiUrl,
    api_key: req.apiKey,
    model: req.model,
    system_prompt: req.systemPrompt,
    current_result: req.currentResult,
    feedback: req.feedback,
  };
}

function isAnthropic(provider) {
  return provider === 'Claude';
}

function headersFor(provider, apiKey) {
  if (isAnthropic(provider)) {
    return {
      'x-api-key': `${apiKey}`,
      'anthropic-version': '2023-06-01',
      'content-type': 'application/json',
    };
  }
  const headers = {
    Authorization: `Bearer ${apiKey}`,
    'Content-Type': 'application/json; charset=utf-8',
  };
  if (provider === 'OpenRouter') {
    headers['HTTP-Referer'] = OPENROUTER_REFERER;
    headers['X-Title'] = OPENROUTER_TITLE;
  }
  return headers;
}

// turns: the conversation after the system text, as [role, content] pairs.
function buildHttpRequest(req, turns) {
  const system = `${req.systemPrompt}${OUTPUT_ONLY_SUFFIX}`;
  const messages = turns.map(([role, content]) => ({ role, content }));
  let body;
  if (isAnthropic(req.provider)) {
    body = { model: req.model, system, messages, max_tokens: 4096, temperature: 0.5 };
  } else {
    body = {
      model: req.model,
      messages: [{ role: 'system', content: system }, ...messages],
      stream: false,
      temperature: 0.5,
    };
  }
  return { url: req.apiUrl, headers: headersFor(req.provider, req.apiKey), body: JSON.stringify(body) };
}

// The request that fetchAiDirect posts: { url, headers, body } with the body as text.
export function buildAiHttpRequest(req) {
  return buildHttpRequest(req, [['user', req.userText]]);
}

export function buildRefineHttpRequest(req) {
  return buildHttpRequest(req, [
    ['user', req.currentResult],
    ['assistant', req.currentResult],
    ['user', req.feedback],
  ]);
}

function answerOf(provider, data) {
  const text = isAnthropic(provider) ? data?.content?.[0]?.text : data?.choices?.[0]?.message?.content;
  return typeof text === 'string' ? text : '';
}

async function post(provider, httpRequest, fetchImpl) {
  const response = await fetchImpl(httpRequest.url, {
    method: 'POST',
    headers: httpRequest.headers,
    body: httpRequest.body,
  });
  if (response.status < 200 || response.status > 299) {
    const text = await response.text();
    throw new Error(`API Error ${response.status}: ${cutText(text, 200)}`);
  }
  return answerOf(provider, await response.json());
}

export function fetchAiDirect(req, fetchImpl = globalThis.fetch) {
  return post(req.provider, buildAiHttpRequest(req), fetchImpl);
}

export function fetchRefineDirect(req, fetchImpl = globalThis.fetch) {
  return post(req.provider, buildRefineHttpRequest(req), fetchImpl);
}

// deps lets tests stand in for the shell: { inShell, invoke, fetch }.
export function sendAiRequest(req, deps = {}) {
  const shell = deps.inShell ?? inShell;
  if (shell) return (deps.invoke ?? bridgeInvoke)('call_ai', { request: toAiRequest(req) });
  return fetchAiDirect(req, deps.fetch ?? globalThis.fetch);
}

export function sendRefineRequest(req, deps = {}) {
  const shell = deps.inShell ?? inShell;
  if (shell) return (deps.invoke ?? bridgeInvoke)('call_ai_refine', { request: toRefineRequest(req) });
  return fetchRefineDirect(req, deps.fetch ?? globalThis.fetch);
}

export function countWords(text) {
  const squeezed = String(text).trim().replace(/\s+/g, ' ');
  return squeezed === '' ? 0 : squeezed.split(' ').length;
}
