#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "provider/provider.h"
#include "provider/utf8.h"
#include "shell/log.h"

namespace kelvo::provider {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Endpoint {
  std::string url;  // as the client writes it
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<Endpoint> parse_endpoint(const std::string& text) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Endpoint> out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char *url = nullptr, *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &url, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string s = scheme;
      if ((s == "http" || s == "https") && *host) out = Endpoint{url, s, host, port};
    }
    curl_free(url);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// What a header value may hold on the wire: no control character but tab.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool same_host(const Endpoint& a, const Endpoint& b) {
  if (a.host.size() != b.host.size()) return false;
  for (std::size_t i = 0; i < a.host.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a.host[i])) != std::tolower(static_cast<unsigned char>(b.host[i])))
      return false;
  return true;
}

bool is_credential(const std::string& name) {
  return strcasecmp(name.c_str(), "authorization") == 0 || strcasecmp(name.c_str(), "x-api-key") == 0;
}

struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
  bool head_done = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() + n > t->limit) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->head_done = true;  // an interim 1xx head is not the response
  }
  return n;
}

struct Reply {
  long status = 0;
  std::string body;
};

struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string for_url(std::string_view what, const std::string& url) {
  return std::string(what) + " for url (" + url + ")";
}

// Posts the request, following redirects itself so that it decides per hop which
// headers go along. Gives the final reply or the error text of the call.
Result<Reply> post(CURL* h, const WireRequest& wire, const CallOptions& options) {
  const auto failed = [](std::string text) { return Result<Reply>::fail("Request failed: " + text); };
  auto endpoint = parse_endpoint(wire.url);
  if (!endpoint) return failed("builder error");
  for (const auto& [name, value] : wire.headers)
    if (!valid_header_value(value)) return failed("builder error");

  const Endpoint origin = *endpoint;
  const auto deadline = Clock::now() + options.timeout;
  HeaderMap headers = wire.headers;
  bool with_body = true;

  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return failed(for_url("error sending request", endpoint->url));

    HeaderList list;
    for (const auto& [name, value] : headers) {
      // "Name;" is how the client is told to send a header with an empty value; a value of
      // blanks alone would otherwise make it drop the header.
      const bool blank = value.find_first_not_of(" \t") == std::string::npos;
      const std::string line = blank ? name + ";" : name + ": " + value;
      list.list = curl_slist_append(list.list, line.c_str());
    }
    list.list = curl_slist_append(list.list, "Expect:");  // no 100-continue round trip

    Transfer t;
    t.handle = h;
    t.limit = options.max_reply_bytes;
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, endpoint->url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(left.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
    if (with_body) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, wire.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(wire.body.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    const CURLcode rc = curl_easy_perform(h);
    if (t.too_large)
      return Result<Reply>::fail(
          for_url("response body larger than " + std::to_string(options.max_reply_bytes) + " bytes",
                  endpoint->url));
    if (rc != CURLE_OK) {
      if (t.head_done) return Result<Reply>::fail(for_url("error reading response body", endpoint->url));
      return failed(for_url("error sending request", endpoint->url));
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    if (is_redirect(status)) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!location) return Reply{status, std::move(t.body)};

    if (redirects >= kMaxRedirects) return failed(for_url("too many redirects", endpoint->url));
    auto next = parse_endpoint(location);
    if (!next) return failed(for_url("error following redirect", endpoint->url));
    // The key stays with the host it was given for, and never leaves TLS for plain text.
    if (!same_host(origin, *next) || (endpoint->scheme == "https" && next->scheme == "http"))
      std::erase_if(headers, [](const auto& kv) { return is_credential(kv.first); });
    if (with_body && (status == 301 || status == 302 || status == 303)) {
      with_body = false;  // the client turns these into a GET without body
      std::erase_if(headers, [](const auto& kv) { return strcasecmp(kv.first.c_str(), "content-type") == 0; });
    }
    endpoint = std::move(next);
  }
}

const json* member(const json* v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

const json* first(const json* v) {
  if (!v || !v->is_array() || v->empty()) return nullptr;
  return &(*v)[0];
}

std::string answer_of(const json& reply, bool anthropic) {
  const json* place = anthropic ? member(first(member(&reply, "content")), "text")
                                : member(member(first(member(&reply, "choices")), "message"), "content");
  return place && place->is_string() ? place->get<std::string>() : std::string();
}

CallResult run(const WireRequest& wire, bool anthropic, const CallOptions& options,
               const std::string& log_line) {
  init_curl_once();
  Easy easy;
  if (!easy.h) return CallResult::fail("Failed to create HTTP client: could not create a transfer handle");
  kelvo::log::info(log_line);

  auto reply = post(easy.h, wire, options);
  if (!reply) return CallResult::fail(reply.error());

  const std::string text = decode_utf8_lossy(reply->body);
  if (reply->status < 200 || reply->status > 299)
    return CallResult::fail("API Error " + std::to_string(reply->status) + ": " + std::string(cut_utf8(text, 200)));
  auto parsed = parse_json(text);
  if (!parsed) return CallResult::fail(parsed.error());
  std::string answer = answer_of(*parsed, anthropic);
  if (answer.empty()) return CallResult::fail("Empty response from API: " + std::string(cut_utf8(text, 300)));
  return answer;
}

}  // namespace

std::string url_for_log(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  // The client takes one to three slashes after "scheme:", so skip however many there are.
  std::size_t host_start = 0;
  const auto colon = url.find(':');
  if (colon != std::string_view::npos && colon < url.find('/') && colon + 1 < url.size() && url[colon + 1] == '/')
    host_start = std::min(url.find_first_not_of('/', colon + 1), url.size());
  const std::size_t host_end = std::min(url.find('/', host_start), url.size());
  const auto at = url.substr(host_start, host_end - host_start).rfind('@');
  std::string out(url);
  if (at != std::string_view::npos) out.erase(host_start, at + 1);
  return out;
}

CallResult call_ai(const AiRequest& r, const CallOptions& options) {
  return run(build_call_ai(r), uses_anthropic_style(r.provider), options,
             "call_ai: provider=" + r.provider + ", model=" + r.model + ", url=" + url_for_log(r.api_url));
}

CallResult call_ai_refine(const AiRefineRequest& r, const CallOptions& options) {
  return run(build_call_ai_refine(r), uses_anthropic_style(r.provider), options,
             "call_ai_refine: provider=" + r.provider + ", model=" + r.model);
}

}  // namespace kelvo::provider
