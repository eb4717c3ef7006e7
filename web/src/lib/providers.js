// The seven model providers, their default endpoints and the model choices
// offered on the settings page. Constant: users edit their own ProviderConfig.

export const providerNames = ['Ollama', 'DeepSeek', 'Claude', 'OpenAI', 'OpenRouter', 'z.AI', 'Custom'];

export const providerDefaults = {
  Ollama: { apiUrl: 'http://127.0.0.1:11434/v1/chat/completions', model: 'llama3.2' },
  DeepSeek: { apiUrl: 'https://api.deepseek.com/chat/completions', model: 'deepseek-chat' },
  Claude: { apiUrl: 'https://api.anthropic.com/v1/messages', model: 'claude-3-5-sonnet-latest' },
  OpenAI: { apiUrl: 'https://api.openai.com/v1/chat/completions', model: 'gpt-4o-mini' },
  OpenRouter: { apiUrl: 'https://openrouter.ai/api/v1/chat/completions', model: 'anthropic/claude-3.5-sonnet' },
  'z.AI': { apiUrl: 'https://api.z.ai/api/paas/v4/chat/completions', model: 'glm-4-flash' },
};

export const modelCatalogue = {
  Ollama: [
    { id: 'llama3.2', label: 'Llama 3.2 — fast, general purpose' },
    { id: 'llama3.1', label: 'Llama 3.1 — larger, better reasoning' },
    { id: 'mistral', label: 'Mistral — efficient, multilingual' },
    { id: 'gemma2', label: 'Gemma 2 — lightweight, fast' },
    { id: 'phi3', label: 'Phi-3 — compact, capable' },
    { id: 'qwen2.5', label: 'Qwen 2.5 — strong multilingual' },
    { id: 'deepseek-r1', label: 'DeepSeek R1 — reasoning (local)' },
  ],
  DeepSeek: [
    { id: 'deepseek-chat', label: 'DeepSeek Chat — fast & affordable' },
    { id: 'deepseek-reasoner', label: 'DeepSeek Reasoner — reasoning' },
  ],
  Claude: [
    { id: 'claude-3-5-haiku-latest', label: 'Haiku 3.5 — fast & cheapest' },
    { id: 'claude-3-5-sonnet-latest', label: 'Sonnet 3.5 — balanced' },
    { id: 'claude-sonnet-4-20250514', label: 'Sonnet 4 — latest balanced' },
    { id: 'claude-3-opus-latest', label: 'Opus 3 — highest quality' },
  ],
  OpenAI: [
    { id: 'gpt-4o-mini', label: 'GPT-4o Mini — cheapest' },
    { id: 'gpt-4o', label: 'GPT-4o — balanced' },
    { id: 'o3-mini', label: 'o3 Mini — reasoning, affordable' },
  ],
  OpenRouter: [
    { id: 'deepseek/deepseek-chat', label: 'DeepSeek Chat — cheapest' },
    { id: 'anthropic/claude-3.5-sonnet', label: 'Claude 3.5 Sonnet — balanced' },
    { id: 'openai/gpt-4o', label: 'GPT-4o — balanced' },
    { id: 'google/gemini-2.5-pro-preview', label: 'Gemini 2.5 Pro — quality' },
  ],
  'z.AI': [
    { id: 'glm-4-flash', label: 'GLM-4 Flash — free tier, fast' },
    { id: 'glm-4-plus', label: 'GLM-4 Plus — better quality' },
    { id: 'glm-4', label: 'GLM-4 — standard' },
    { id: 'glm-5.1', label: 'GLM-5.1 — latest, premium' },
  ],
  Custom: [],
};

// Look-ups by a stored name: own entries only, so a name such as "constructor"
// finds nothing instead of a built-in function.
export function modelsOf(name) {
  return typeof name === 'string' && Object.hasOwn(modelCatalogue, name) ? modelCatalogue[name] : [];
}

export function defaultsOf(name) {
  return typeof name === 'string' && Object.hasOwn(providerDefaults, name) ? providerDefaults[name] : null;
}

// The stored ProviderConfig of `name` in a settings record, or null.
export function providerEntry(settings, name) {
  const providers = settings?.providers;
  if (providers === null || typeof providers !== 'object' || typeof name !== 'string') return null;
  if (!Object.hasOwn(providers, name)) return null;
  const entry = providers[name];
  return entry !== null && typeof entry === 'object' && !Array.isArray(entry) ? entry : null;
}
