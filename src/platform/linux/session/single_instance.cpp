// The single-instance guard: a Unix socket per user, keyed on the app id.
// The first process listens on it; a later start connects, sends its argv and
// working directory, waits for the acknowledgement and ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/session/session.h"

namespace kelvo::platform::linux_backend {
namespace {
constexpr std::size_t kMaxMessage = 1 << 20;

// The private folder of the user's own where an instance always listens: a
// fixed name in a folder everyone can write could be taken first by anyone.
std::string own_folder(const std::string& app_id) { return cache_directory(app_id); }

// Every place an instance of this user listens, the runtime folder first when
// it is usable. That folder may come or go while an instance runs (a su
// shell, a removed /run/user, a start from a place without it), so a start
// looks in each, and the own folder finds the instance whatever the start's
// runtime folder is.
std::vector<std::string> places(const std::string& app_id) {
  std::vector<std::string> all;
  if (auto run = private_runtime_directory()) all.push_back(*run);
  all.push_back(own_folder(app_id));
  return all;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += std::size_t(n);
  }
  return true;
}

// Reads until the peer shuts its side; false on error, timeout or excess.
bool read_all(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, std::size_t(n));
    if (out.size() > kMaxMessage) return false;
  }
}

// Message: cwd, then each argument, each ended by a NUL byte.
std::string encode(const std::vector<std::string>& args, const std::string& cwd) {
  std::string m = cwd;
  m += '\0';
  for (const auto& a : args) {
    m += a;
    m += '\0';
  }
  return m;
}

bool decode(const std::string& m, std::vector<std::string>& args, std::string& cwd) {
  if (m.empty() || m.back() != '\0') return false;
  std::size_t pos = 0;
  bool first = true;
  while (pos < m.size()) {
    std::size_t end = m.find('\0', pos);
    std::string part = m.substr(pos, end - pos);
    if (first) cwd = std::move(part);
    else args.push_back(std::move(part));
    first = false;
    pos = end + 1;
  }
  return true;
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Connects to a running instance; -1 when none listens there.
int connect_running(const std::string& path) {
  sockaddr_un addr;
  if (!fill_address(addr, path)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void serve(int listen_fd, SingleInstance::Notify on_second) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the socket was closed
    }
    set_timeouts(fd, 2);
    std::string message;
    std::vector<std::string> args;
    std::string cwd;
    if (read_all(fd, message) && decode(message, args, cwd)) {
      write_all(fd, "ok");
      on_second(std::move(args), std::move(cwd));
    }
    close(fd);
  }
}
}  // namespace

SingleInstance::SingleInstance(std::string app_id) : app_id_(std::move(app_id)) {}

SingleInstance::~SingleInstance() {
  for (std::size_t i = 0; i < listen_fds_.size(); ++i) {
    shutdown(listen_fds_[i], SHUT_RDWR);
    unlink(paths_[i].c_str());
  }
}

std::string SingleInstance::socket_path() const {
  if (!paths_.empty()) return paths_.front();
  return places(app_id_).front() + "/" + app_id_ + ".instance";
}

Result<bool> SingleInstance::acquire(const std::vector<std::string>& args, const std::string& cwd,
                                     Notify on_second) {
  // Ours and closed to others, or anyone could answer as the running instance.
  const std::string own = own_folder(app_id_);
  if (auto s = make_private_folder(own); !s) return Result<bool>::fail(s.error());
  std::vector<std::string> paths;
  std::string why;
  for (const auto& dir : places(app_id_)) {
    std::string path = dir + "/" + app_id_ + ".instance";
    sockaddr_un addr;
    if (fill_address(addr, path)) paths.push_back(std::move(path));
    else why = "socket path too long: " + path;
  }
  if (paths.empty()) return Result<bool>::fail(why);

  // Starts that race each other take turns, so only one of them binds. The
  // lock stays in one place whatever the runtime folder is.
  int lock_fd = open((own + "/" + app_id_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd >= 0) flock(lock_fd, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) close(fd);
    }
  } unlock{lock_fd};

  // Two tries: a start racing another start may find a socket bound by it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (const auto& where : paths) {
      int fd = connect_running(where);
      if (fd < 0) continue;
      set_timeouts(fd, 2);
      std::string ack;
      if (write_all(fd, encode(args, cwd))) {
        shutdown(fd, SHUT_WR);
        read_all(fd, ack);
      }
      close(fd);
      return false;
    }
    // Nobody answers: files left there are stale. A place that refuses is
    // left out as long as another one listens.
    std::vector<int> fds;
    std::vector<std::string> bound;
    bool raced = false;
    for (const auto& where : paths) {
      unlink(where.c_str());
      sockaddr_un addr;
      fill_address(addr, where);
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return Result<bool>::fail(std::string("socket: ") + std::strerror(errno));
      mode_t old = umask(0077);
      int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      umask(old);
      if (rc == 0 && listen(fd, 8) == 0) {
        fds.push_back(fd);
        bound.push_back(where);
        continue;
      }
      const int err = errno;
      close(fd);
      raced = raced || err == EADDRINUSE;
      why = "cannot listen on " + where + ": " + std::strerror(err);
    }
    if (raced || fds.empty()) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        close(fds[i]);
        unlink(bound[i].c_str());
      }
      if (raced) continue;
      return Result<bool>::fail(why);
    }
    listen_fds_ = fds;
    paths_ = bound;
    for (int fd : fds) std::thread(serve, fd, on_second).detach();
    return true;
  }
  return Result<bool>::fail("cannot take the single-instance socket " + paths.front() + ": " + why);
}

}  // namespace kelvo::platform::linux_backend
