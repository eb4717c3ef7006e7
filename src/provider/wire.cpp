/*
 * Turns a request record into the URL, headers and JSON body a call posts. build selects the style
 * from the provider name; turns lays out the conversation, with the system text as a leading turn,
 * or as a separate "system" member where uses_anthropic_style holds. Bodies are assembled as text
 * so members keep a fixed order, and only strings go through the JSON library.
 */
#include "provider/wire.h"

#include <nlohmann/json.hpp>

namespace kelvo::provider {
namespace {

// Compact, non-ASCII kept as it is; invalid UTF-8 becomes U+FFFD instead of throwing.
std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_messages(const std::vector<ChatMessage>& messages) {
  std::string out = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ',';
    out += write_chat_message(messages[i]);
  }
  return out + "]";
}

// The 32-bit float 0.5 written in its shortest form.
void write_temperature_field(std::string& out) { out += "\"temperature\":0.5"; }

template <class Request>
std::vector<ChatMessage> turns(const Request& r, bool with_system) {
  std::vector<ChatMessage> m;
  if (with_system) m.push_back({"system", system_text(r.system_prompt)});
  // Chosen at compile time: only AiRequest has user_text, so a refine request takes the other
  // branch.
  if constexpr (requires { r.user_text; }) {
    m.push_back({"user", r.user_text});
  } else {
    // No field holds the first text: the previous answer stands for it.
    m.push_back({"user", r.current_result});
    m.push_back({"assistant", r.current_result});
    m.push_back({"user", r.feedback});
  }
  return m;
}

template <class Request>
WireRequest build(const Request& r) {
  const bool anthropic = uses_anthropic_style(r.provider);
  WireRequest w;
  w.url = r.api_url;
  w.headers = request_headers(r.provider, r.api_key);
  if (anthropic) {
    w.body = write_anthropic_request_body({r.model, system_text(r.system_prompt), turns(r, false)});
  } else {
    w.body = write_openai_request_body({r.model, turns(r, true)});
  }
  return w;
}

}  // namespace

std::string write_chat_message(const ChatMessage& m) {
  return "{\"role\":" + json_string(m.role) + ",\"content\":" + json_string(m.content) + "}";
}

std::string write_openai_request_body(const OpenAiRequestBody& b) {
  std::string out = "{\"model\":" + json_string(b.model) + ",\"messages\":" + write_messages(b.messages) +
                    ",\"stream\":false,";
  write_temperature_field(out);
  return out + "}";
}

std::string write_anthropic_request_body(const AnthropicRequestBody& b) {
  std::string out = "{\"model\":" + json_string(b.model) + ",\"system\":" + json_string(b.system) +
                    ",\"messages\":" + write_messages(b.messages) + ",\"max_tokens\":4096,";
  write_temperature_field(out);
  return out + "}";
}

// Case-sensitive: "claude" gets the other style.
bool uses_anthropic_style(std::string_view provider) { return provider == "Claude"; }

std::string system_text(std::string_view system_prompt) {
  // Plain concatenation; the suffix's leading blank is the only separator.
  return std::string(system_prompt) + std::string(OUTPUT_ONLY_SUFFIX);
}

HeaderMap request_headers(std::string_view provider, std::string_view api_key) {
  if (uses_anthropic_style(provider)) {
    return {{"x-api-key", std::string(api_key)},
            {"anthropic-version", "2023-06-01"},
            {"content-type", "application/json"}};
  }
  // Every other provider gets bearer authorization, and only exactly "OpenRouter" adds the two
  // extra headers. HeaderMap is a std::map, so headers come out sorted by name, not in insertion
  // order.
  HeaderMap h{{"Authorization", "Bearer " + std::string(api_key)},
              {"Content-Type", "application/json; charset=utf-8"}};
  if (provider == "OpenRouter") {
    h["HTTP-Referer"] = std::string(kOpenRouterReferer);
    h["X-Title"] = std::string(kOpenRouterTitle);
  }
  return h;
}

WireRequest build_call_ai(const AiRequest& r) { return build(r); }
WireRequest build_call_ai_refine(const AiRefineRequest& r) { return build(r); }

}  // namespace kelvo::provider
