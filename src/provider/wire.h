#pragma once
// The two wire styles: bodies, conversations and headers of a provider request.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "provider/records.h"

namespace kelvo::provider {

// Appended to every system prompt, directly (its leading blank is the separator).
inline constexpr std::string_view OUTPUT_ONLY_SUFFIX =
    " IMPORTANT: You are a direct text transformation API. You MUST output ONLY the final "
    "transformed raw text. Do NOT wrap your response in quotes, markdown blocks, or code "
    "blocks. Do NOT include ANY conversational text, greetings, explanations, or notes.";

// Sent as HTTP-Referer for "OpenRouter"; the pages send the same value.
inline constexpr std::string_view kOpenRouterReferer = "http://localhost";
inline constexpr std::string_view kOpenRouterTitle = "Kelvo";

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

struct OpenAiRequestBody {
  std::string model;
  std::vector<ChatMessage> messages;  // the first one a "system" turn
};

struct AnthropicRequestBody {
  std::string model;
  std::string system;
  std::vector<ChatMessage> messages;  // no "system" turn
};

// Compact JSON, members in wire order, non-ASCII written as it is.
std::string write_chat_message(const ChatMessage& message);
std::string write_openai_request_body(const OpenAiRequestBody& body);
std::string write_anthropic_request_body(const AnthropicRequestBody& body);

// Exactly "Claude" selects the Anthropic style; every other name the OpenAI style.
bool uses_anthropic_style(std::string_view provider);

std::string system_text(std::string_view system_prompt);

// Header name -> value. Names keep the case they are sent with.
using HeaderMap = std::map<std::string, std::string>;
HeaderMap request_headers(std::string_view provider, std::string_view api_key);

// Everything a call posts: the endpoint unchanged, the headers, the body bytes.
struct WireRequest {
  std::string url;
  HeaderMap headers;
  std::string body;
};

WireRequest build_call_ai(const AiRequest& request);
WireRequest build_call_ai_refine(const AiRefineRequest& request);

}  // namespace kelvo::provider
