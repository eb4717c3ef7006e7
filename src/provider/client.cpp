#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "provider/provider.h"
#include "provider/utf8.h"
#include "base/log.h"

namespace kelvo::provider {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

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

// Scheme, host and port; the port is always written out, the scheme's default included.
bool same_origin(const Endpoint& a, const Endpoint& b) {
  return a.scheme == b.scheme && a.port == b.port && strcasecmp(a.host.c_str(), b.host.c_str()) == 0;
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

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string for_url(std::string_view what, const std::string& url) {
  return std::string(what) + " for url (" + url + ")";
}

CallResult request_failed(std::string text) { return CallResult::fail("Request failed: " + text); }

// One call from the moment it was asked until its answer: the request, where it is
// on its way (redirects are followed here, so that each hop decides which headers go
// along) and the transfer handle of its own.
struct Call {
  WireRequest wire;
  bool anthropic = false;
  CallOptions options;
  Clock::time_point deadline;
  CallDone done;

  CURL* h = nullptr;
  Endpoint origin;
  Endpoint endpoint;
  HeaderMap headers;
  bool with_body = true;
  int redirects = 0;
  curl_slist* list = nullptr;
  Transfer t;

  ~Call() {
    curl_slist_free_all(list);
    if (h) curl_easy_cleanup(h);
  }
};

// Sets the handle up for the next hop, with what is left of the call's time.
// Gives the call's error when the time is already up.
std::optional<CallResult> configure_hop(Call& c) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - Clock::now());
  if (left.count() <= 0) return request_failed(for_url("error sending request", c.endpoint.url));

  curl_slist_free_all(c.list);
  c.list = nullptr;
  for (const auto& [name, value] : c.headers) {
    // "Name;" is how the client is told to send a header with an empty value; a value of
    // blanks alone would otherwise make it drop the header.
    const bool blank = value.find_first_not_of(" \t") == std::string::npos;
    const std::string line = blank ? name + ";" : name + ": " + value;
    c.list = curl_slist_append(c.list, line.c_str());
  }
  c.list = curl_slist_append(c.list, "Expect:");  // no 100-continue round trip

  c.t = Transfer{};
  c.t.handle = c.h;
  c.t.limit = c.options.max_reply_bytes;
  CURL* h = c.h;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, c.endpoint.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The calls share one driver, not their connections or names: each opens its own.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!c.options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, c.options.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(left.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.list);
  if (c.with_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.wire.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(c.wire.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c.t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &c.t);
  return std::nullopt;
}

// A hop has ended: the call's result, or nothing when the next hop is set up.
std::optional<CallResult> after_hop(Call& c, CURLcode rc) {
  if (c.t.too_large)
    return CallResult::fail(for_url(
        "response body larger than " + std::to_string(c.options.max_reply_bytes) + " bytes", c.endpoint.url));
  if (rc != CURLE_OK) {
    if (c.t.head_done) return CallResult::fail(for_url("error reading response body", c.endpoint.url));
    return request_failed(for_url("error sending request", c.endpoint.url));
  }
  // The client takes a connection that ends inside the head as a response without a
  // body; no response came.
  if (!c.t.head_done) return request_failed(for_url("error sending request", c.endpoint.url));

  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  if (is_redirect(status)) curl_easy_getinfo(c.h, CURLINFO_REDIRECT_URL, &location);
  if (!location) return read_reply(status, c.t.body, c.anthropic);

  if (c.redirects >= kMaxRedirects) return request_failed(for_url("too many redirects", c.endpoint.url));
  auto next = parse_endpoint(location);
  if (!next) return request_failed(for_url("error following redirect", c.endpoint.url));
  ++c.redirects;
  // The key stays with the origin it was given for.
  if (!same_origin(c.origin, *next))
    std::erase_if(c.headers, [](const auto& kv) { return is_credential(kv.first); });
  if (c.with_body && (status == 301 || status == 302 || status == 303)) {
    c.with_body = false;  // the client turns these into a GET without body
    std::erase_if(c.headers, [](const auto& kv) { return strcasecmp(kv.first.c_str(), "content-type") == 0; });
  }
  c.endpoint = std::move(*next);
  return configure_hop(c);
}

void settle(std::unique_ptr<Call> call, CallResult result) {
  CallDone done = std::move(call->done);
  call.reset();  // the connection is gone before the answer is given
  try {
    if (done) done(std::move(result));
  } catch (...) {
    // The caller's own failure; the driver carries on with the other calls.
  }
}

// The one thread that moves every call's bytes. A call waits for its answer without
// a thread of its own: it is a handle in the driver's set until it ends.
class Driver {
 public:
  Driver() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("could not create the transfer set");
    std::thread(&Driver::loop, this).detach();  // lives as long as the process
    // The process may end with calls in flight: they are dropped, not waited for.
    std::atexit([] { instance().park(); });
  }

  static Driver& instance() {
    static Driver* driver = new Driver;  // never destroyed: exit must not wait for it
    return *driver;
  }

  void submit(std::unique_ptr<Call> call) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(call));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  // At exit: the driver leaves the network alone (and calls nobody back) before the
  // libraries it uses are torn down. Bounded, so exit never hangs on it.
  void park() {
    std::unique_lock lock(mu_);
    if (std::this_thread::get_id() == thread_) return;
    stopping_ = true;
    curl_multi_wakeup(multi_);
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return parked_; });
  }

  void loop() {
    {
      std::lock_guard lock(mu_);
      thread_ = std::this_thread::get_id();
    }
    std::vector<std::unique_ptr<Call>> fresh;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (stopping_) {
          parked_ = true;
          cv_.notify_all();
          for (;;) cv_.wait(lock);
        }
        fresh.swap(incoming_);
      }
      for (auto& call : fresh) start(std::move(call));
      fresh.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      bool next_hop = false;
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* easy = m->easy_handle;
        const CURLcode rc = m->data.result;
        curl_multi_remove_handle(multi_, easy);
        auto node = active_.extract(easy);
        if (node.empty()) continue;
        std::unique_ptr<Call> call = std::move(node.mapped());
        if (auto result = after_hop(*call, rc)) {
          settle(std::move(call), std::move(*result));
        } else {
          add(std::move(call));
          next_hop = true;
        }
      }
      if (!next_hop) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void start(std::unique_ptr<Call> call) {
    if (auto late = configure_hop(*call)) return settle(std::move(call), std::move(*late));
    add(std::move(call));
  }

  void add(std::unique_ptr<Call> call) {
    CURL* easy = call->h;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK)
      return settle(std::move(call), request_failed(for_url("error sending request", call->endpoint.url)));
    active_.emplace(easy, std::move(call));
  }

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Call>> incoming_;
  bool stopping_ = false;
  bool parked_ = false;
  std::thread::id thread_;
  std::unordered_map<CURL*, std::unique_ptr<Call>> active_;  // the driver thread's own
};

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

void start_call(WireRequest wire, bool anthropic, const CallOptions& options, const std::string& log_line,
                CallDone done) {
  const auto asked = options.asked.value_or(Clock::now());
  Driver* driver = nullptr;
  try {
    driver = &Driver::instance();
  } catch (const std::exception& e) {
    return done(CallResult::fail(std::string("Failed to create HTTP client: ") + e.what()));
  }
  auto call = std::make_unique<Call>();
  call->h = curl_easy_init();
  if (!call->h) return done(CallResult::fail("Failed to create HTTP client: could not create a transfer handle"));
  kelvo::log::info(log_line);

  auto endpoint = parse_endpoint(wire.url);
  if (!endpoint) return done(request_failed("builder error"));
  for (const auto& [name, value] : wire.headers)
    if (!valid_header_value(value)) return done(request_failed("builder error"));

  call->headers = wire.headers;
  call->wire = std::move(wire);
  call->anthropic = anthropic;
  call->options = options;
  call->deadline = asked + options.timeout;
  call->done = std::move(done);
  call->origin = *endpoint;
  call->endpoint = std::move(*endpoint);
  driver->submit(std::move(call));
}

CallResult wait_for(const std::function<void(CallDone)>& start) {
  // Shared with the callback, which may still be returning when the waiter goes.
  auto answer = std::make_shared<std::promise<CallResult>>();
  auto got = answer->get_future();
  start([answer](CallResult r) { answer->set_value(std::move(r)); });
  return got.get();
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

CallResult read_reply(long status, std::string_view body, bool anthropic) {
  const std::string text = decode_utf8_lossy(body);
  if (status < 200 || status > 299)
    return CallResult::fail("API Error " + std::to_string(status) + ": " + std::string(cut_utf8(text, 200)));
  auto parsed = parse_json(text);
  if (!parsed) return CallResult::fail(parsed.error());
  std::string answer = answer_of(*parsed, anthropic);
  if (answer.empty()) return CallResult::fail("Empty response from API: " + std::string(cut_utf8(text, 300)));
  return answer;
}

void start_call_ai(const AiRequest& r, CallDone done, const CallOptions& options) {
  start_call(build_call_ai(r), uses_anthropic_style(r.provider), options,
             "call_ai: provider=" + r.provider + ", model=" + r.model + ", url=" + url_for_log(r.api_url),
             std::move(done));
}

void start_call_ai_refine(const AiRefineRequest& r, CallDone done, const CallOptions& options) {
  start_call(build_call_ai_refine(r), uses_anthropic_style(r.provider), options,
             "call_ai_refine: provider=" + r.provider + ", model=" + r.model, std::move(done));
}

CallResult call_ai(const AiRequest& r, const CallOptions& options) {
  return wait_for([&](CallDone done) { start_call_ai(r, std::move(done), options); });
}

CallResult call_ai_refine(const AiRefineRequest& r, const CallOptions& options) {
  return wait_for([&](CallDone done) { start_call_ai_refine(r, std::move(done), options); });
}

}  // namespace kelvo::provider
