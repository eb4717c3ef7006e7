// call_ai and call_ai_refine against real HTTP(S) servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "loopback_server.h"
#include "provider/provider.h"
#include "base/log.h"

namespace kelvo::provider {
namespace {

using kelvo::testing::http_response;
using kelvo::testing::LoopbackServer;
using kelvo::testing::SeenRequest;

// These tests reach only 127.0.0.1, never through a proxy of the machine.
const bool kNoProxies = [] {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(v);
  return true;
}();

std::string openai_reply(const std::string& text) {
  return R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":)" +
         nlohmann::json(text).dump() + "}}]}";
}
std::string claude_reply(const std::string& text) {
  return R"({"content":[{"type":"text","text":)" + nlohmann::json(text).dump() + "}]}";
}

kelvo::testing::Handler answer(int status, std::string body, std::vector<std::string> extra = {}) {
  return [=](const SeenRequest&) { return http_response(status, body, extra); };
}

AiRequest run_request(std::string provider, std::string url, std::string key = "sk-test") {
  return {std::move(provider), std::move(url), std::move(key), "model-1", "Fix \"this\".",
          "caf\xC3\xA9 \xE4\xB8\xAD \"q\" \\ line\nnext"};
}
AiRefineRequest refine_request(std::string provider, std::string url, std::string key = "sk-test") {
  return {std::move(provider), std::move(url), std::move(key), "model-2", "Be brief.", "old \xE4\xB8\xAD",
          "shorter \"please\""};
}

std::set<std::string> names_of(const SeenRequest& r) {
  std::set<std::string> out;
  for (const auto& [n, v] : r.headers) out.insert(n);
  return out;
}

std::optional<std::string> ows_trimmed(std::optional<std::string> v) {
  if (!v) return v;
  const auto first = v->find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return v->substr(first, v->find_last_not_of(" \t") - first + 1);
}

struct WireCase {
  const char* name;
  bool refine;
  const char* provider;
  std::string key;
  std::string user_text;  // replaces the run's text when set
  std::set<std::string> headers;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class OnTheWire : public ::testing::TestWithParam<WireCase> {};

// The server sees exactly the request line, headers and body bytes that were built.
TEST_P(OnTheWire, ServerSeesTheBuiltRequest) {
  const WireCase& c = GetParam();
  const bool anthropic = std::string(c.provider) == "Claude";
  LoopbackServer server(answer(200, anthropic ? claude_reply(" ok ") : openai_reply(" ok ")));
  WireRequest built;
  CallResult got = CallResult::fail("not run");
  if (c.refine) {
    auto r = refine_request(c.provider, server.url("/v1/chat/completions?x=1"), c.key);
    built = build_call_ai_refine(r);
    got = call_ai_refine(r);
  } else {
    auto r = run_request(c.provider, server.url("/v1/chat/completions?x=1"), c.key);
    if (!c.user_text.empty()) r.user_text = c.user_text;
    built = build_call_ai(r);
    got = call_ai(r);
  }
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, " ok ");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const SeenRequest& s = seen[0];
  EXPECT_EQ(s.request_line, "POST /v1/chat/completions?x=1 HTTP/1.1");
  EXPECT_EQ(s.body, built.body);
  EXPECT_EQ(s.header("Content-Length"), std::to_string(built.body.size()));
  EXPECT_EQ(s.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(s.header("Accept"), "*/*");
  // A recipient takes a field value without its surrounding blanks and tabs.
  for (const auto& [name, value] : built.headers) EXPECT_EQ(ows_trimmed(s.header(name)), ows_trimmed(value)) << name;
  EXPECT_EQ(names_of(s), c.headers);
}

const std::set<std::string> kOpenAi{"Host", "Accept", "Content-Length", "Authorization", "Content-Type"};
const std::set<std::string> kClaude{"Host", "Accept", "Content-Length", "x-api-key", "anthropic-version",
                                    "content-type"};
const std::set<std::string> kRouter{"Host",          "Accept",       "Content-Length", "Authorization",
                                     "Content-Type", "HTTP-Referer", "X-Title"};

INSTANTIATE_TEST_SUITE_P(
    Styles, OnTheWire,
    ::testing::Values(WireCase{"run_openai", false, "OpenAI", "sk-test", "", kOpenAi},
                      WireCase{"run_claude", false, "Claude", "sk-test", "", kClaude},
                      WireCase{"refine_openai", true, "Ollama", "sk-test", "", kOpenAi},
                      WireCase{"refine_claude", true, "Claude", "sk-test", "", kClaude},
                      WireCase{"openrouter", false, "OpenRouter", "k", "", kRouter},
                      WireCase{"empty_key_openai", false, "OpenAI", "", "", kOpenAi},
                      WireCase{"empty_key_claude", false, "Claude", "", "", kClaude},
                      WireCase{"tab_in_key", false, "OpenAI", "a\tb", "", kOpenAi},
                      // A key of blanks alone still sends the header.
                      WireCase{"blank_key_claude", false, "Claude", " \t ", "", kClaude},
                      // A long body goes at once, without an Expect round trip.
                      WireCase{"long_body", false, "OpenAI", "k", std::string(50000, 'x') + "\xC3\xA9", kOpenAi}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReplyCase {
  const char* name;
  const char* provider;
  int status;
  std::string body;
  bool ok;
  std::string expected;  // the answer or the error text
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

const std::string kZh = "\xE4\xB8\xAD";
// A JSON object of exactly `total` bytes: `head` then a padding member.
std::string padded(const std::string& head, std::size_t total) {
  return head + R"(,"pad":")" + std::string(total - head.size() - 10, 'p') + "\"}";
}
const std::string kPad2000 = padded(R"({"choices":[])", 2000);
const std::string kPad250 = padded(R"({"choices":[{"message":{"content":""}}])", 250);
const std::string kZhAt300 = R"({"choices":[],"pad":")" + std::string(298 - 21, 'p') + kZh + "xxxx\"}";

class Reply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Reply, GivesAnswerOrExactError) {
  const ReplyCase& c = GetParam();
  LoopbackServer server(answer(c.status, c.body, {"Content-Type: application/json; charset=iso-8859-1"}));
  const CallResult got = std::string(c.name).starts_with("refine")
                             ? call_ai_refine(refine_request(c.provider, server.url("/v1")))
                             : call_ai(run_request(c.provider, server.url("/v1")));
  if (c.ok) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
  } else {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Reply,
    ::testing::Values(
        ReplyCase{"status_404_short", "OpenAI", 404, "not found", false, "API Error 404: not found"},
        ReplyCase{"status_500_long", "OpenAI", 500, std::string(1000, 'e'), false, "API Error 500: " + std::string(200, 'e')},
        ReplyCase{"status_401_cut_in_char", "OpenAI", 401, std::string(199, 'a') + kZh + "tail", false,
                  "API Error 401: " + std::string(199, 'a')},
        ReplyCase{"status_503_json_not_parsed", "Claude", 503, claude_reply("Hi"), false, "API Error 503: " + claude_reply("Hi")},
        ReplyCase{"status_302_without_location", "OpenAI", 302, "moved", false, "API Error 302: moved"},
        ReplyCase{"status_201_is_success", "OpenAI", 201, openai_reply("made"), true, "made"},
        ReplyCase{"empty_choices", "OpenAI", 200, R"({"choices":[]})", false, R"(Empty response from API: {"choices":[]})"},
        ReplyCase{"blanks_kept", "OpenAI", 200, openai_reply("  word  "), true, "  word  "},
        ReplyCase{"content_null", "OpenAI", 200, R"({"choices":[{"message":{"content":null}}]})", false,
                  R"(Empty response from API: {"choices":[{"message":{"content":null}}]})"},
        ReplyCase{"content_parts", "OpenAI", 200, R"({"choices":[{"message":{"content":[{"text":"a"}]}}]})", false,
                  R"(Empty response from API: {"choices":[{"message":{"content":[{"text":"a"}]}}]})"},
        ReplyCase{"choices_not_a_list", "OpenAI", 200, R"({"choices":{"0":1}})", false,
                  R"(Empty response from API: {"choices":{"0":1}})"},
        ReplyCase{"claude_text", "Claude", 200, R"({"content":[{"type":"text","text":"Hi"}]})", true, "Hi"},
        ReplyCase{"claude_given_openai_reply", "Claude", 200, openai_reply("Hi"), false,
                  "Empty response from API: " + openai_reply("Hi")},
        ReplyCase{"openai_given_claude_reply", "OpenAI", 200, claude_reply("Hi"), false,
                  "Empty response from API: " + claude_reply("Hi")},
        ReplyCase{"non_ascii_answer", "OpenAI", 200, openai_reply("\xC3\xA9t\xC3\xA9 " + kZh), true, "\xC3\xA9t\xC3\xA9 " + kZh},
        ReplyCase{"invalid_utf8_replaced", "OpenAI", 200, R"({"choices":[{"message":{"content":"a)" "\xFF" R"(b"}}]})", true,
                  "a\xEF\xBF\xBD" "b"},
        ReplyCase{"html_page", "OpenAI", 200, "<!DOCTYPE html><html><body>Bad gateway</body></html>", false,
                  "expected value at line 1 column 1"},
        ReplyCase{"empty_body", "OpenAI", 200, "", false, "EOF while parsing a value at line 1 column 0"},
        ReplyCase{"trailing_characters", "OpenAI", 200, "{}x", false, "trailing characters at line 1 column 3"},
        ReplyCase{"empty_answer_long_body", "OpenAI", 200, kPad2000, false,
                  "Empty response from API: " + kPad2000.substr(0, 300)},
        ReplyCase{"empty_answer_cut_in_char", "OpenAI", 200, kZhAt300, false,
                  "Empty response from API: " + kZhAt300.substr(0, 298)},
        ReplyCase{"refine_empty_answer_250", "OpenAI", 200, kPad250, false, "Empty response from API: " + kPad250},
        ReplyCase{"refine_claude_text", "Claude", 200, claude_reply("better"), true, "better"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyFixtures, LengthsAreWhatTheCasesSay) {
  EXPECT_EQ(kPad2000.size(), 2000u);
  EXPECT_EQ(kPad250.size(), 250u);
  EXPECT_EQ(kZhAt300.substr(298, 3), kZh);  // the 300-byte limit falls inside the character
}

// A value the client would have to refuse never reaches the wire, nor does a bad URL.
TEST(BuilderError, NoConnectionIsOpened) {
  LoopbackServer server(answer(200, openai_reply("x")));
  struct Case {
    const char* provider;
    std::string url, key;
  } cases[] = {
      {"OpenAI", server.url("/v1"), "sk-1\n"},
      {"Claude", server.url("/v1"), "sk-1\n"},
      {"OpenAI", server.url("/v1"), "sk-1\r\nX-Injected: yes"},
      {"Claude", server.url("/v1"), "sk\r\n\r\nGET / HTTP/1.1"},
      {"OpenRouter", server.url("/v1"), std::string("a\0b", 3)},
      {"OpenAI", server.url("/v1"), "a\x7f"},
      {"OpenAI", "", "k"},
      {"OpenAI", "not a url", "k"},
      {"OpenAI", "127.0.0.1:" + std::to_string(server.port()) + "/v1", "k"},
      {"OpenAI", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/v1", "k"},
      {"OpenAI", "file:///etc/passwd", "k"},
      {"OpenAI", server.url("/v1\r\nX-Injected: yes"), "k"},
  };
  for (const auto& c : cases) {
    const CallResult run = call_ai(run_request(c.provider, c.url, c.key));
    ASSERT_FALSE(run) << c.url;
    EXPECT_EQ(run.error(), "Request failed: builder error") << c.url;
    const CallResult refine = call_ai_refine(refine_request(c.provider, c.url, c.key));
    ASSERT_FALSE(refine);
    EXPECT_EQ(refine.error(), "Request failed: builder error") << c.url;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.connections(), 0);
}

TEST(SendError, NamesTheUrl) {
  int port;
  {
    LoopbackServer gone(answer(200, ""));
    port = gone.port();
  }  // nothing listens there any more
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  const CallResult got = call_ai(run_request("OpenAI", url));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Request failed: error sending request for url (" + url + ")");
  const CallResult bare = call_ai(run_request("OpenAI", "http://127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Request failed: error sending request for url (" + url.substr(0, url.size() - 2) + ")");
}

TEST(Timeout, ServerThatNeverAnswers) {
  LoopbackServer server([](const SeenRequest&) { return std::nullopt; });
  CallOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  const CallResult got = call_ai(run_request("OpenAI", server.url("/v1")), quick);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Request failed: error sending request for url (" + server.url("/v1") + ")");
  EXPECT_EQ(server.requests().size(), 1u);
}

// The default limit is 30 s counted from when the call was asked. Calls asked (as their
// clock has it) 28 s and 30.05 s ago show it without waiting half a minute.
TEST(Timeout, DefaultIsThirtySecondsFromTheAsking) {
  using namespace std::chrono_literals;
  LoopbackServer silent([](const SeenRequest&) { return std::nullopt; });
  CallOptions late;
  late.asked = std::chrono::steady_clock::now() - 28s;
  const auto t0 = std::chrono::steady_clock::now();
  const CallResult cut = call_ai(run_request("OpenAI", silent.url("/v1")), late);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Request failed: error sending request for url (" + silent.url("/v1") + ")");
  EXPECT_EQ(silent.requests().size(), 1u);  // sent: 28 s had not used the limit up
  EXPECT_LT(waited, 20s);                   // and cut once the rest of it had gone

  LoopbackServer prompt(answer(200, openai_reply("too late")));
  CallOptions over;
  over.asked = std::chrono::steady_clock::now() - 30050ms;
  const CallResult expired = call_ai(run_request("OpenAI", prompt.url("/v1")), over);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "Request failed: error sending request for url (" + prompt.url("/v1") + ")");
  EXPECT_EQ(prompt.connections(), 0);
}

TEST(ReadError, BodyCutOffOrStalled) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"choi";
  LoopbackServer broken([&](const SeenRequest&) { return std::optional<kelvo::testing::Answer>(head); });
  const CallResult got = call_ai(run_request("OpenAI", broken.url("/v1")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "error reading response body for url (" + broken.url("/v1") + ")");

  // The head arrives, the rest of the body never does: the time limit runs out while reading.
  LoopbackServer stalled([&](const SeenRequest&) { return std::optional<kelvo::testing::Answer>({head, true}); });
  CallOptions quick;
  quick.timeout = std::chrono::milliseconds(2000);  // the head must get in first, even on a loaded machine
  const CallResult late = call_ai(run_request("OpenAI", stalled.url("/v1")), quick);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "error reading response body for url (" + stalled.url("/v1") + ")");
}

// A connection that ends before the head is complete never gave a response.
TEST(SendError, ConnectionEndsInTheHead) {
  const char* const heads[] = {
      "HTTP/1.1 20",
      "HTTP/1.1 200 OK",
      "HTTP/1.1 200 OK\r\n",
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Ty",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    LoopbackServer cut([&](const SeenRequest&) { return std::optional<kelvo::testing::Answer>(head); });
    const CallResult got = call_ai(run_request("OpenAI", cut.url("/v1")));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Request failed: error sending request for url (" + cut.url("/v1") + ")");
  }
}

TEST(ReadError, ReplyLargerThanTheBound) {
  LoopbackServer server(answer(200, std::string(5000, ' ') + openai_reply("x")));
  CallOptions small;
  small.max_reply_bytes = 4096;
  const CallResult got = call_ai(run_request("OpenAI", server.url("/v1")), small);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "response body larger than 4096 bytes for url (" + server.url("/v1") + ")");
  EXPECT_EQ(kMaxReplyBytes, std::size_t(16) << 20);
  EXPECT_TRUE(call_ai(run_request("OpenAI", server.url("/v1"))));  // the default bound lets it through
}

// Follows /r/N -> /r/N-1 -> ... -> /r/0, which answers.
kelvo::testing::Handler hops(int status) {
  return [status](const SeenRequest& r) -> std::optional<kelvo::testing::Answer> {
    const std::string path = r.path();
    const int n = std::stoi(path.substr(3));
    if (n == 0) return http_response(200, openai_reply("arrived"));
    return http_response(status, "", {"Location: /r/" + std::to_string(n - 1)});
  };
}

TEST(Redirect, TenAreFollowedNotEleven) {
  LoopbackServer server(hops(307));
  const AiRequest ten = run_request("OpenAI", server.url("/r/10"));
  const CallResult got = call_ai(ten);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "arrived");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 11u);
  for (const auto& r : seen) {  // 307 keeps the method, the body and, on the same host, the key
    EXPECT_EQ(r.request_line.substr(0, 5), "POST ");
    EXPECT_EQ(r.body, build_call_ai(ten).body);
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
  }

  const CallResult eleven = call_ai(run_request("OpenAI", server.url("/r/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error(), "Request failed: too many redirects for url (" + server.url("/r/1") + ")");
}

TEST(Redirect, SeeOtherBecomesGetWithoutBody) {
  LoopbackServer server(hops(303));
  const CallResult got = call_ai(run_request("OpenAI", server.url("/r/1")));
  ASSERT_TRUE(got) << got.error();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].request_line, "GET /r/0 HTTP/1.1");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[1].header("Content-Type"));
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer sk-test");
}

TEST(Redirect, ToAnotherSchemeIsRefused) {
  LoopbackServer server(answer(307, "", {"Location: ftp://127.0.0.1/x"}));
  const CallResult got = call_ai(run_request("OpenAI", server.url("/v1")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Request failed: error following redirect for url (" + server.url("/v1") + ")");
}

std::string write_ca_file(const kelvo::testing::TlsIdentity& id) {
  const auto path = std::filesystem::path(::testing::TempDir()) /
                    ("kelvo-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(path) << id.cert_pem;
  return path.string();
}

// The key goes only to the host it was typed for, and never from TLS to plain text.
TEST(Redirect, CredentialsStayWithTheirHost) {
  LoopbackServer target(answer(200, openai_reply("moved")));
  const std::string elsewhere = "http://localhost:" + std::to_string(target.port()) + "/v1";
  LoopbackServer origin(answer(307, "", {"Location: " + elsewhere}));
  const auto id = kelvo::testing::make_self_signed_identity();
  LoopbackServer tls_origin(answer(307, "", {"Location: " + target.url("/v1")}), id);
  CallOptions trust;
  trust.ca_file = write_ca_file(id);

  struct Case {
    const char* what;
    const char* provider;
    std::string url;
    const char* credential;
    const char* kept;
  } cases[] = {
      {"other host, bearer", "OpenAI", origin.url("/v1"), "Authorization", "Content-Type"},
      {"other host, api key", "Claude", origin.url("/v1"), "x-api-key", "anthropic-version"},
      {"https to http", "OpenAI", tls_origin.url("/v1"), "Authorization", "Content-Type"},
      {"https to http, api key", "Claude", tls_origin.url("/v1"), "x-api-key", "content-type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = target.requests().size();
    (void)call_ai(run_request(c.provider, c.url), trust);
    const auto seen = target.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_FALSE(seen.back().header(c.credential));
    EXPECT_TRUE(seen.back().header(c.kept));
    EXPECT_NE(seen.back().body, "");
  }
  const auto first_hop = origin.requests();
  ASSERT_FALSE(first_hop.empty());
  EXPECT_EQ(first_hop[0].header("Authorization"), "Bearer sk-test");

  std::filesystem::remove(trust.ca_file);
}

// The origin is scheme, host and port: another port of the same host is another server,
// which anyone on the machine may have opened.
TEST(Redirect, CredentialsStayWithTheirOrigin) {
  LoopbackServer other(answer(200, openai_reply("moved")));
  std::mutex mu;
  std::string location;
  LoopbackServer first([&](const SeenRequest& r) -> std::optional<kelvo::testing::Answer> {
    if (r.path() == "/v2") return http_response(200, openai_reply("here"));
    std::lock_guard lock(mu);
    return http_response(307, "", {"Location: " + location});
  });
  const std::string port = std::to_string(first.port());
  struct Case {
    const char* what;
    const char* provider;
    std::string start, location;
    const char* credential;
    LoopbackServer* lands;
  } cases[] = {
      {"another port, bearer", "OpenAI", first.url("/v1"), other.url("/v1"), "Authorization", &other},
      {"another port, api key", "Claude", first.url("/v1"), other.url("/v1"), "x-api-key", &other},
      {"same origin, relative", "OpenAI", first.url("/v1"), "/v2", "Authorization", &first},
      {"same origin, host in capitals", "Claude", "http://localhost:" + port + "/v1",
       "http://LOCALHOST:" + port + "/v2", "x-api-key", &first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mu);
      location = c.location;
    }
    const std::size_t asked = first.requests().size();
    (void)call_ai(run_request(c.provider, c.start));
    ASSERT_GT(first.requests().size(), asked);
    EXPECT_TRUE(first.requests()[asked].header(c.credential));  // the first hop has it
    const SeenRequest hop = c.lands->requests().back();
    EXPECT_EQ(hop.path(), c.lands == &first ? "/v2" : "/v1");
    EXPECT_EQ(bool(hop.header(c.credential)), c.lands == &first);
    EXPECT_NE(hop.body, "");
  }
}

TEST(Tls, SelfSignedServerIsRefused) {
  const auto id = kelvo::testing::make_self_signed_identity();
  LoopbackServer server(answer(200, openai_reply("secure")), id);
  const CallResult refused = call_ai(run_request("OpenAI", server.url("/v1")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Request failed: error sending request for url (" + server.url("/v1") + ")");
  EXPECT_TRUE(server.requests().empty());

  // The same server once its certificate is trusted: only verification stood in the way.
  CallOptions trust;
  trust.ca_file = write_ca_file(id);
  const CallResult trusted = call_ai(run_request("OpenAI", server.url("/v1")), trust);
  std::filesystem::remove(trust.ca_file);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(*trusted, "secure");
}

TEST(Proxy, TakenFromTheEnvironment) {
  LoopbackServer proxy(answer(200, openai_reply("via proxy")));
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  const CallResult got = call_ai(run_request("OpenAI", "http://kelvo-proxy-test.invalid/v1"));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "via proxy");
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "POST http://kelvo-proxy-test.invalid/v1 HTTP/1.1");
}

TEST(LogLine, NamesProviderModelAndBareUrl) {
  LoopbackServer server(answer(200, openai_reply("the answer")));
  const std::string port = std::to_string(server.port());
  AiRequest run = run_request("OpenAI", "http://user:pw-secret@127.0.0.1:" + port + "/v1?key=q-secret#frag");
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("kelvo-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(kelvo::log::start(dir.string(), "Kelvo.log"));
  const CallResult got = call_ai(run);
  const CallResult refined = call_ai_refine(refine_request("Claude", server.url("/v1")));
  const CallResult one_slash = call_ai(run_request("OpenAI", "http:/user:pw-secret@127.0.0.1:" + port + "/v1"));
  kelvo::log::stop();
  std::stringstream file;
  file << std::ifstream(dir / "Kelvo.log").rdbuf();
  const std::string out = file.str();
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(refined);
  ASSERT_TRUE(one_slash) << one_slash.error();
  EXPECT_NE(out.find("call_ai: provider=OpenAI, model=model-1, url=http:/127.0.0.1:" + port + "/v1\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[app_lib][INFO] call_ai: provider=OpenAI, model=model-1, url=http://127.0.0.1:" + port + "/v1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[app_lib][INFO] call_ai_refine: provider=Claude, model=model-2\n"), std::string::npos) << out;
  for (const std::string& secret : {std::string("secret"), std::string("sk-test"), run.system_prompt, run.user_text,
                                    std::string("the answer"), std::string("shorter")})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

TEST(LogLine, UrlWithoutUserInfoOrQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.test/v1/chat?key=abc", "https://api.example.test/v1/chat"},
      {"https://u:p@api.example.test/v1", "https://api.example.test/v1"},
      {"https://u:p@api.example.test", "https://api.example.test"},
      {"https://a@b:c@api.example.test:8443/x", "https://api.example.test:8443/x"},
      {"https://api.example.test/a@b", "https://api.example.test/a@b"},
      {"http://h/p#frag@x", "http://h/p"},
      {"https://h?x=@y", "https://h"},
      {"u:p@h/x", "h/x"},
      // The client takes one to three slashes after the scheme.
      {"http:/u:p@h/x", "http:/h/x"},
      {"http:///u:p@h:1/x?k=s", "http:///h:1/x"},
      {"https:u:p@h/x", "h/x"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_for_log(in), out) << in;
}

// The program ends at once with a call in flight: nothing waits for it, and its answer
// is not given to a program that is going away.
TEST(Shutdown, ExitDoesNotWaitForACallInFlight) {
  LoopbackServer silent([](const SeenRequest&) { return std::nullopt; });
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  const std::string url = silent.url("/v1");
  char* argv[] = {const_cast<char*>(KELVO_EXIT_PROBE), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, KELVO_EXIT_PROBE, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);

  for (int i = 0; i < 1000 && silent.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(silent.requests().size(), 1u);
  ::close(to_child[1]);  // the probe returns from main now
  int status = -1;
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {  // well inside the call's 30 s
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(from_child[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(from_child[0]);
  ASSERT_TRUE(ended) << "the probe was still running 10 s after main returned";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out.find("answered"), std::string::npos) << out;
}

std::string echo(const SeenRequest& r) {
  const auto body = nlohmann::json::parse(r.body);
  return http_response(200, openai_reply("echo " + body["messages"].back()["content"].get<std::string>()));
}

// Calls share nothing and wait side by side: the server answers none of them until all
// are in flight at once, so calls made one after another would never be answered.
TEST(Concurrency, CallsFromManyThreadsAreInFlightTogether) {
  constexpr int kCalls = 16;
  kelvo::testing::HoldingServer server({.quorum = kCalls}, echo);
  std::vector<CallResult> results(kCalls, CallResult::fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i)
    threads.emplace_back([&, i] {
      AiRequest r = run_request(i % 2 ? "OpenAI" : "DeepSeek", server.url("/v1"));
      r.user_text = "text " + std::to_string(i);
      results[i] = call_ai(r);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error();
    EXPECT_EQ(*results[i], "echo text " + std::to_string(i));
  }
  EXPECT_EQ(server.most_held(), std::size_t(kCalls));
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// A call waits without a thread of its own: 200 in flight at once, started from one
// thread, against a server that answers only once all are in and then slowly, while
// the process keeps the threads it had.
TEST(Concurrency, TwoHundredInFlightWithoutAThreadEach) {
  constexpr int kCalls = 200;
  kelvo::testing::HoldingServer server({.quorum = kCalls, .delay = std::chrono::milliseconds(300)}, echo);
  LoopbackServer warm(answer(200, openai_reply("warm")));
  ASSERT_TRUE(call_ai(run_request("OpenAI", warm.url("/v1"))));  // the driver is up
  const int before = thread_count();
  ASSERT_GT(before, 0);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<CallResult>> results(kCalls);
  int ended = 0;
  for (int i = 0; i < kCalls; ++i) {
    AiRefineRequest r = refine_request(i % 3 ? "OpenAI" : "Ollama", server.url("/v1"));
    r.feedback = "call " + std::to_string(i);
    start_call_ai_refine(r, [&, i](CallResult got) {
      std::lock_guard lock(mu);
      results[i] = std::move(got);
      ++ended;
      cv.notify_all();
    });
  }
  int most = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool all = false; !all && std::chrono::steady_clock::now() < give_up;) {
    most = std::max(most, thread_count());
    std::unique_lock lock(mu);
    all = cv.wait_for(lock, std::chrono::milliseconds(2), [&] { return ended == kCalls; });
  }
  EXPECT_LE(most, before);  // a helper thread of the warm-up may end meanwhile
  EXPECT_EQ(server.most_held(), std::size_t(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(results[i]) << i;
    ASSERT_TRUE(*results[i]) << results[i]->error();
    EXPECT_EQ(**results[i], "echo call " + std::to_string(i));
  }
}

}  // namespace
}  // namespace kelvo::provider
