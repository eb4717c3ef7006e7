// Per-user folders, after the XDG base-directory rules.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/linux/shell_internal.h"

namespace kelvo::platform {
namespace linux_backend {
namespace {
std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}
}  // namespace

std::string data_directory(std::string_view app_id) {
  std::string base;
  // The base-directory rules ignore a relative value.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
    base = xdg;
  else
    base = home_directory() + "/.local/share";
  return base + "/" + std::string(app_id);
}

std::string cache_directory(std::string_view app_id) {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
    return std::string(xdg) + "/" + std::string(app_id);
  return home_directory() + "/.cache/" + std::string(app_id);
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
