// Per-user folders, after the XDG base-directory rules.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/session/session.h"

namespace kelvo::platform {
namespace linux_backend {
namespace {
std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// The base-directory rules ignore a relative value.
std::string base_directory(const char* variable, const char* fallback) {
  if (const char* xdg = std::getenv(variable); xdg && *xdg == '/') return xdg;
  return home_directory() + fallback;
}
}  // namespace

std::string data_directory(std::string_view app_id) {
  return base_directory("XDG_DATA_HOME", "/.local/share") + "/" + std::string(app_id);
}

std::string cache_directory(std::string_view app_id) {
  return base_directory("XDG_CACHE_HOME", "/.cache") + "/" + std::string(app_id);
}

Status make_private_folder(const std::string& dir) {
  // Missing parents are made as the base-directory rules ask (0700); ones
  // that exist may be shared and stay as they are.
  for (std::size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    const std::string parent = dir.substr(0, pos);
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
      return Status::fail("cannot create " + parent + ": " + std::strerror(errno));
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Status::fail("cannot create " + dir + ": " + std::strerror(errno));
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
    return Status::fail(dir + " is not a folder of this user");
  // One made by an earlier version may be open to others.
  if ((st.st_mode & 0077) != 0 && chmod(dir.c_str(), 0700) != 0)
    return Status::fail("cannot make " + dir + " private: " + std::strerror(errno));
  return {};
}

std::optional<std::string> private_runtime_directory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (!xdg || *xdg != '/') return std::nullopt;
  struct stat st{};
  // Others must not be able to plant a file of their own there.
  if (stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0022) == 0)
    return std::string(xdg);
  return std::nullopt;
}
}  // namespace linux_backend

std::string log_directory(std::string_view app_id) {
  return linux_backend::data_directory(app_id) + "/logs";
}

}  // namespace kelvo::platform
