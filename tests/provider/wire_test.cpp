/*
 * Pins the exact bytes that build_call_ai and build_call_ai_refine produce for each provider wire
 * shape: the URL, the JSON body and the headers. Expected bodies are put together from
 * JSON-escaped pieces such as kSystemJson, so each test shows which input lands in which field. In
 * every case here the system text is the prompt followed directly by the fixed suffix. The last
 * test reads a shared fixture, turns each case into a request with read_ai_request or
 * read_ai_refine_request, and checks the same builders against the expected output.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "provider/json_text.h"
#include "provider/wire.h"

namespace kelvo::provider {
namespace {

// Written out here on purpose: the suffix is part of the wire contract.
const std::string kSuffix =
    " IMPORTANT: You are a direct text transformation API. You MUST output ONLY the final transformed raw "
    "text. Do NOT wrap your response in quotes, markdown blocks, or code blocks. Do NOT include ANY "
    "conversational text, greetings, explanations, or notes.";

// Quotation mark, backslash, line break, an accented letter and a Chinese character.
const std::string kPrompt = "Fix \"it\".";
const std::string kText = "say \"hi\" \\ back\nnow caf\xC3\xA9 \xE4\xB8\xAD";
const std::string kResult = "r\xC3\xA9sultat \"1\"\n";
const std::string kFeedback = "\xE4\xB8\xAD\\shorter";

const std::string kSystemJson = R"("Fix \"it\".)" + kSuffix + "\"";
const std::string kTextJson = R"("say \"hi\" \\ back\nnow café 中")";
const std::string kResultJson = R"("résultat \"1\"\n")";
const std::string kFeedbackJson = R"("中\\shorter")";

// The fields are filled in order: provider, URL, key, model, system prompt, user text. The URL
// reaches WireRequest::url unchanged.
AiRequest run_request(const std::string& provider) {
  return {provider, "https://api.example.test/v1/chat/completions", "sk-1", "gpt-4o-mini", kPrompt, kText};
}
// Same order as run_request, with the current result and the feedback in place of the user text.
AiRefineRequest refine_request(const std::string& provider) {
  return {provider, "https://api.example.test/v1/messages", "sk-2", "m-1", kPrompt, kResult, kFeedback};
}

const HeaderMap kOpenAiHeaders{{"Authorization", "Bearer sk-1"},
                               {"Content-Type", "application/json; charset=utf-8"}};

TEST(WireStyle, SuffixIsTheFixedText) {
  // The byte length is checked on its own so that a change in spacing or punctuation fails here
  // even if the text comparison is edited along with it.
  EXPECT_EQ(OUTPUT_ONLY_SUFFIX.size(), 251u);
  EXPECT_EQ(std::string(OUTPUT_ONLY_SUFFIX), kSuffix);
  // An empty prompt gives the bare suffix, its leading space included.
  EXPECT_EQ(system_text(""), kSuffix);
  EXPECT_EQ(system_text("Be brief."), "Be brief." + kSuffix);
  // "Be brief." is 9 bytes, so offset 8 is its final period; the suffix follows with no separator
  // of its own beyond its leading space.
  EXPECT_EQ(system_text("Be brief.").substr(8, 12), ". IMPORTANT:");
}

TEST(WireStyle, CallAiOpenAi) {
  const WireRequest w = build_call_ai(run_request("OpenAI"));
  EXPECT_EQ(w.url, "https://api.example.test/v1/chat/completions");
  EXPECT_EQ(w.body, R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":)" + kSystemJson +
                        R"(},{"role":"user","content":)" + kTextJson +
                        R"(}],"stream":false,"temperature":0.5})");
  // The chat-completions shape sends bearer authorization and a JSON content type with a charset.
  EXPECT_EQ(w.headers, kOpenAiHeaders);
}

TEST(WireStyle, CallAiAnthropic) {
  const WireRequest w = build_call_ai(run_request("Claude"));
  // In this shape the system text is a top-level "system" field instead of a first message, and
  // "max_tokens":4096 takes the place of "stream":false.
  EXPECT_EQ(w.body, R"({"model":"gpt-4o-mini","system":)" + kSystemJson +
                        R"(,"messages":[{"role":"user","content":)" + kTextJson +
                        R"(}],"max_tokens":4096,"temperature":0.5})");
  EXPECT_EQ(w.headers, (HeaderMap{{"x-api-key", "sk-1"},
                                  {"anthropic-version", "2023-06-01"},
                                  {"content-type", "application/json"}}));
}

TEST(WireStyle, RefineOpenAi) {
  const WireRequest w = build_call_ai_refine(refine_request("DeepSeek"));
  EXPECT_EQ(w.url, "https://api.example.test/v1/messages");
  // Refinement replays the exchange: the current result appears both as the user turn and as the
  // assistant turn, and the feedback follows as a new user turn.
  EXPECT_EQ(w.body, R"({"model":"m-1","messages":[{"role":"system","content":)" + kSystemJson +
                        R"(},{"role":"user","content":)" + kResultJson +
                        R"(},{"role":"assistant","content":)" + kResultJson +
                        R"(},{"role":"user","content":)" + kFeedbackJson +
                        R"(}],"stream":false,"temperature":0.5})");
  EXPECT_EQ(w.headers, (HeaderMap{{"Authorization", "Bearer sk-2"},
                                  {"Content-Type", "application/json; charset=utf-8"}}));
}

TEST(WireStyle, RefineAnthropic) {
  const WireRequest w = build_call_ai_refine(refine_request("Claude"));
  // Same three turns as the other shape, with the system text moved to the top-level field.
  EXPECT_EQ(w.body, R"({"model":"m-1","system":)" + kSystemJson +
                        R"(,"messages":[{"role":"user","content":)" + kResultJson +
                        R"(},{"role":"assistant","content":)" + kResultJson +
                        R"(},{"role":"user","content":)" + kFeedbackJson +
                        R"(}],"max_tokens":4096,"temperature":0.5})");
  EXPECT_EQ(w.headers, (HeaderMap{{"x-api-key", "sk-2"},
                                  {"anthropic-version", "2023-06-01"},
                                  {"content-type", "application/json"}}));
}

// The provider name is compared byte for byte: lowercase or a trailing space falls back to bearer
// headers, and an empty key still yields its header with an empty value.
TEST(WireStyle, ProviderNamesCompareExactly) {
  struct Case {
    const char* provider;
    const char* key;
    HeaderMap headers;
  } cases[] = {
      {"claude", "k", {{"Authorization", "Bearer k"}, {"Content-Type", "application/json; charset=utf-8"}}},
      {"Claude ", "k", {{"Authorization", "Bearer k"}, {"Content-Type", "application/json; charset=utf-8"}}},
      {"", "", {{"Authorization", "Bearer "}, {"Content-Type", "application/json; charset=utf-8"}}},
      {"Claude", "", {{"x-api-key", ""}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}}},
      {"openrouter", "k", {{"Authorization", "Bearer k"}, {"Content-Type", "application/json; charset=utf-8"}}},
      {"OpenRouter", "k",
       {{"Authorization", "Bearer k"},
        {"Content-Type", "application/json; charset=utf-8"},
        {"HTTP-Referer", "http://localhost"},
        {"X-Title", "Kelvo"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_headers(c.provider, c.key), c.headers) << '"' << c.provider << '"';
    // uses_anthropic_style must agree with request_headers: it is true for the exact string
    // "Claude" and for nothing else in the table.
    EXPECT_EQ(uses_anthropic_style(c.provider), std::string(c.provider) == "Claude");
  }
}

// The pages build the same requests from the same file.
TEST(WireStyle, MatchesSharedFixture) {
  // Binary mode keeps line endings and UTF-8 bytes unaltered on their way to parse_json.
  std::ifstream in(KELVO_FIXTURES_DIR "/provider_requests.json", std::ios::binary);
  ASSERT_TRUE(in) << "fixture missing";
  std::stringstream ss;
  ss << in.rdbuf();
  auto fixture = parse_json(ss.str());
  ASSERT_TRUE(fixture) << fixture.error();
  const auto& cases = (*fixture)["cases"];
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    WireRequest w;
    if (c["command"] == "call_ai") {
      auto r = read_ai_request(c["request"]);
      ASSERT_TRUE(r) << r.error();
      w = build_call_ai(*r);
    } else {
      // A command other than the two known ones fails the test here rather than being skipped.
      ASSERT_EQ(c["command"], "call_ai_refine");
      auto r = read_ai_refine_request(c["request"]);
      ASSERT_TRUE(r) << r.error();
      w = build_call_ai_refine(*r);
    }
    const auto& expected = c["expected"];
    EXPECT_EQ(w.url, expected["url"].get<std::string>());
    EXPECT_EQ(w.body, expected["body"].get<std::string>());
    // Headers go through the same get<HeaderMap> conversion so the comparison uses the type the
    // builders return.
    EXPECT_EQ(w.headers, expected["headers"].get<HeaderMap>());
  }
}

}  // namespace
}  // namespace kelvo::provider
