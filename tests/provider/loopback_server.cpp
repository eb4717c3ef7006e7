/*
 * Two loopback HTTP servers for tests. LoopbackServer runs an accept thread and one worker thread
 * per connection, optionally completing a TLS handshake first. Each worker reads one request (the
 * head up to the blank line, then Content-Length body bytes), records it under mu_, passes it to
 * the handler and writes back the raw bytes it returns. HoldingServer runs one poll loop over
 * non-blocking sockets. It keeps complete requests unanswered until its quorum, delay and patience
 * rules release them. Both destructors set stop_, and every blocking wait uses a short poll
 * timeout so the threads notice it.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kelvo::testing {
namespace {

// BIO_get_mem_data returns a pointer into the BIO's own memory, so the bytes are copied out here
// before the caller frees the BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, std::size_t(n));
}

// Reads and writes on a plain socket or through TLS, giving up when the server stops.
class Stream {
 public:
  // stop_ refers to the owning server's flag, so a Stream must not outlive that server.
  Stream(int fd, SSL* ssl, const std::atomic<bool>& stop) : fd_(fd), ssl_(ssl), stop_(stop) {}

  // >0 bytes read, 0 end of stream or stop.
  long read(char* buf, std::size_t n) {
    while (!stop_.load()) {
      // TLS may already hold decrypted bytes that poll cannot see on the socket, so poll only when
      // SSL_pending reports none. Otherwise the read could wait for data that has already arrived.
      if (!ssl_ || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout makes the loop check stop_ at least that often. A timeout just loops,
        // while a poll error counts as end of stream.
        const int r = ::poll(&p, 1, 50);
        if (r == 0) continue;
        if (r < 0) return 0;
      }
      if (ssl_) {
        const int got = SSL_read(ssl_, buf, int(n));
        if (got > 0) return got;
        const int err = SSL_get_error(ssl_, got);
        // WANT_READ or WANT_WRITE means TLS needs more socket traffic to finish a record, so the
        // read is retried rather than treated as closed.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
        return 0;
      }
      // For plain sockets, an error and an orderly close both come back as 0.
      const ssize_t got = ::recv(fd_, buf, n, 0);
      return got > 0 ? long(got) : 0;
    }
    return 0;
  }

  // Loops over partial writes until everything is sent. On any error it stops quietly, leaving the
  // rest unsent.
  void write(std::string_view data) {
    while (!data.empty()) {
      const long put = ssl_ ? SSL_write(ssl_, data.data(), int(data.size()))
                            : long(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (put <= 0) return;
      data.remove_prefix(std::size_t(put));
    }
  }

 private:
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stop_;
};

// Reads the head (request line and header lines) into out; gives the body length.
std::size_t parse_head(const std::string& head, SeenRequest& out) {
  // head stops before the blank line, so its last header has no CRLF; the npos length in substr
  // takes it to the end. A head with no CRLF at all is just a request line.
  std::size_t line_end = head.find("\r\n");
  out.request_line = head.substr(0, line_end);
  std::size_t length = 0;
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    // A line without a colon is kept whole as the name, with an empty value.
    std::string name = line.substr(0, colon), value;
    if (colon != std::string::npos) {
      value = line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);  // the one blank after the colon
    }
    // The name is matched without regard to case, and if it repeats, the last value wins.
    // std::stoul throws on a value that does not start with a number.
    if (strcasecmp(name.c_str(), "content-length") == 0) length = std::stoul(value);
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  return length;
}

// buffer persists between calls, so bytes read past one request remain at its front for the next.
// Returns false if the stream ends before the head or the full body arrives.
bool read_request(Stream& s, std::string& buffer, SeenRequest& out) {
  char chunk[16384];
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const long n = s.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, std::size_t(n));
  }
  const std::size_t length = parse_head(buffer.substr(0, head_end), out);
  // The +4 also drops the blank line. For example, with head_end at 40, bytes 0 to 43 go and the
  // body starts at what was index 44.
  buffer.erase(0, head_end + 4);
  while (buffer.size() < length) {
    const long n = s.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, std::size_t(n));
  }
  out.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return true;
}

// Port 0 lets the kernel pick a free port, and getsockname reads the chosen one back into port.
// Throws if bind or listen fails.
int listen_on_loopback(int& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0)
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// The target is the text between the first and last spaces, so "POST /v1 HTTP/1.1" gives "/v1".
// With fewer than two spaces, b <= a and the result is empty.
std::string SeenRequest::path() const {
  const auto a = request_line.find(' ');
  const auto b = request_line.rfind(' ');
  return a == std::string::npos || b <= a ? std::string() : request_line.substr(a + 1, b - a - 1);
}

// The size check comes first, so "host" matches "Host" but not "Hostname". The first matching
// header in sent order is returned.
std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.c_str(), name.data(), name.size()) == 0) return v;
  return std::nullopt;
}

TlsIdentity make_self_signed_identity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  TlsIdentity id{bio_text(cb), bio_text(kb)};
  BIO_free(cb);
  BIO_free(kb);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// For example, http_response(200, "hi") gives "HTTP/1.1 200 X\r\nContent-Length: 2\r\nConnection:
// close\r\n\r\nhi". The extra lines go after the fixed headers, each followed by CRLF.
std::string http_response(int status, std::string_view body, const std::vector<std::string>& extra) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n";
  for (const auto& h : extra) r += h + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

// The TLS identity is loaded and checked before the socket opens, and the constructor throws on an
// unreadable certificate or key. The acceptor starts last, so port_ and listen_fd_ are already set
// when it runs.
LoopbackServer::LoopbackServer(Handler handler, std::optional<TlsIdentity> tls) : handler_(std::move(handler)) {
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), int(tls->cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), int(tls->key_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
      throw std::runtime_error("test server: bad TLS identity");
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    // ssl_ctx_ is typed void*, so each use casts it back to SSL_CTX*.
    ssl_ctx_ = ctx;
  }
  listen_fd_ = listen_on_loopback(port_, 64);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is the only thread that appends to workers_, so it is joined before workers_ is
// walked. Workers end because Stream::read checks stop_ at least every 50 ms.
LoopbackServer::~LoopbackServer() {
  stop_ = true;
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string LoopbackServer::url(std::string_view path) const {
  return std::string(ssl_ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns a copy taken under mu_, since workers append to seen_ concurrently.
std::vector<SeenRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// connections_ counts every accepted socket, including those whose TLS handshake later fails.
void LoopbackServer::accept_loop() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Each connection is answered at most once. The request is recorded before the handler runs, so
// requests() shows it even while the handler is still working or holding.
void LoopbackServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (ssl_ctx_) {
    // SO_RCVTIMEO bounds each blocking read inside SSL_accept, so a silent client ends in a
    // handshake failure rather than blocking its worker.
    timeval limit{5, 0};  // a client that never shakes hands must not hold the server
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ++tls_failures_;
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Stream stream(fd, ssl, stop_);
  std::string buffer;
  SeenRequest req;
  while (read_request(stream, buffer, req)) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    std::optional<Answer> reply = handler_(req);
    if (reply) stream.write(reply->bytes);
    // When holding (no answer, or then_hold), the worker reads and discards input until the client
    // closes or stop_ is set, keeping the connection open without replying.
    if (!reply || reply->then_hold) {
      char sink[1024];
      while (stream.read(sink, sizeof sink) > 0) {
      }
    }
    break;  // every answer closes the connection
  }
  if (ssl) {
    // The TLS close is sent before the socket is shut down and closed.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// The listener is non-blocking so each accept pass can drain every pending connection until
// accept4 fails.
HoldingServer::HoldingServer(HoldOptions options, std::function<std::string(const SeenRequest&)> answer)
    : options_(options), answer_(std::move(answer)) {
  listen_fd_ = listen_on_loopback(port_, 1024);  // many connect at once
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { loop(); });
}

HoldingServer::~HoldingServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string HoldingServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Both counters are atomics, so a test thread may read them while loop runs.
std::size_t HoldingServer::most_held() const { return most_held_.load(); }
std::size_t HoldingServer::answered() const { return answered_.load(); }

// Conn.in gathers raw bytes until one full request is present. From then on, held is true, and the
// connection is neither read nor closed until it is answered.
void HoldingServer::loop() {
  using Clock = std::chrono::steady_clock;
  struct Conn {
    int fd;
    std::string in;
    bool held = false;
    SeenRequest request;
    Clock::time_point arrived;
  };
  std::vector<Conn> conns;
  const auto started = Clock::now();
  // A quorum of 0 counts as met from the start, so each request only waits out delay.
  bool quorate = options_.quorum == 0;
  // The accepted sockets are non-blocking. EAGAIN or EINTR waits up to 100 ms for writability and
  // retries; any other failure abandons the rest of the reply.
  const auto send_all = [](int fd, const std::string& bytes) {
    std::string_view rest(bytes);
    while (!rest.empty()) {
      const ssize_t put = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (put > 0) {
        rest.remove_prefix(std::size_t(put));
        continue;
      }
      if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return;
    }
  };
  while (!stop_.load()) {
    // fds[0] is the listener and fds[i + 1] belongs to conns[i]. Held connections ask for no
    // events, though POLLHUP and POLLERR can still be set. The 5 ms timeout keeps the stop_ checks
    // and delay timing fine-grained.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    for (const auto& c : conns) fds.push_back({c.fd, short(c.held ? 0 : POLLIN), 0});
    ::poll(fds.data(), fds.size(), 5);
    if (fds[0].revents & POLLIN) {
      for (;;) {
        // Connections accepted here are appended after fds was built. The i + 1 < fds.size() bound
        // leaves them unread until the next pass, keeping fds and conns paired by index.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        conns.push_back({fd, {}, false, {}, {}});
      }
    }
    for (std::size_t i = 0; i + 1 < fds.size() && i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (c.held || !(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[16384];
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      // 0 means the peer closed. Any error other than EAGAIN also closes the socket, which is
      // marked -1 and erased only after the loop so indexes stay aligned.
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      c.in.append(chunk, std::size_t(n));
      const auto head_end = c.in.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      SeenRequest r;
      const std::size_t length = parse_head(c.in.substr(0, head_end), r);
      // Wait for the whole body. For example, with head_end 30 and Content-Length 5, at least 39
      // bytes must be buffered.
      if (c.in.size() < head_end + 4 + length) continue;
      r.body = c.in.substr(head_end + 4, length);
      c.request = std::move(r);
      c.held = true;
      c.arrived = Clock::now();
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });

    // most_held_ keeps the peak count of held requests seen on any pass.
    std::size_t held = 0;
    for (const auto& c : conns) held += c.held ? 1 : 0;
    if (held > most_held_.load()) most_held_ = held;
    // Once quorate, the server stays quorate even after answers bring held back down.
    if (!quorate && held >= options_.quorum) quorate = true;
    const auto now = Clock::now();
    // Patience is measured from server start, not from each request. Giving up happens only while
    // the quorum has never been met, and then every held request gets the 503.
    const bool gave_up = !quorate && now - started > options_.patience;
    for (auto& c : conns) {
      if (!c.held) continue;
      std::string reply;
      if (gave_up)
        reply = http_response(503, "only " + std::to_string(held) + " requests in flight at once");
      else if (quorate && now - c.arrived >= options_.delay)
        reply = answer_(c.request);
      else
        continue;
      // Shutting down the write side before closing sends FIN after the reply bytes.
      send_all(c.fd, reply);
      ::shutdown(c.fd, SHUT_WR);
      ::close(c.fd);
      c.fd = -1;
      ++answered_;
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
  // On stop, any connection still open, held or not, is closed without a reply.
  for (auto& c : conns) ::close(c.fd);
}

}  // namespace kelvo::testing
