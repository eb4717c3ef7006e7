#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests and the benchmark: it records what it
// reads and answers with the raw bytes a handler gives. Optionally over TLS.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo::testing {

struct SeenRequest {
  std::string request_line;                                  // "POST /v1 HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  std::string path() const;                                  // the request target
  std::optional<std::string> header(std::string_view name) const;  // name without case
};

// Raw response bytes; with then_hold the connection stays open after them, unanswered.
struct Answer {
  Answer(std::string b, bool hold = false) : bytes(std::move(b)), then_hold(hold) {}
  std::string bytes;
  bool then_hold;
};

// nullopt: keep the connection open and never answer.
using Handler = std::function<std::optional<Answer>(const SeenRequest&)>;

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate for 127.0.0.1, made fresh.
TlsIdentity make_self_signed_identity();

// "HTTP/1.1 <status> X", Content-Length, Connection: close, the extra header lines.
std::string http_response(int status, std::string_view body,
                          const std::vector<std::string>& extra_headers = {});

class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;  // http(s)://127.0.0.1:<port><path>
  int connections() const { return connections_.load(); }
  int tls_failures() const { return tls_failures_.load(); }
  std::vector<SeenRequest> requests() const;

 private:
  struct Conn;
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> tls_failures_{0};
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Holds requests on one thread, whatever their number, so a test can see how many a
// client has in flight at once without the server adding a thread per connection.
struct HoldOptions {
  std::size_t quorum = 0;                     // answer nothing until this many are held at once
  std::chrono::milliseconds delay{0};         // then answer each this long after it arrived
  std::chrono::milliseconds patience{10000};  // no quorum by then: those held get 503
};

class HoldingServer {
 public:
  // `answer` gives the raw response bytes for a request.
  HoldingServer(HoldOptions options, std::function<std::string(const SeenRequest&)> answer);
  ~HoldingServer();
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;

  std::string url(std::string_view path = "/") const;
  std::size_t most_held() const;  // the most requests held at one time
  std::size_t answered() const;

 private:
  void loop();

  HoldOptions options_;
  std::function<std::string(const SeenRequest&)> answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> most_held_{0};
  std::atomic<std::size_t> answered_{0};
  std::thread thread_;
};

}  // namespace kelvo::testing
