// Launch at login: an XDG autostart entry that starts this executable with
// the configured arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/linux/session/session.h"

namespace kelvo::platform::linux_backend {
namespace {
std::string config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/") + "/.config";
}

// Quoting of an Exec= argument: reserved characters force double quotes, in
// which ", `, $ and \ are escaped; the file format then escapes \ once more.
std::string exec_arg(const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg)
    if (std::strchr(" \t\n\"'\\><~|&;$*?#()`=%", c)) plain = false;
  if (plain) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '\\') out += "\\\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

Result<std::string> executable_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Result<std::string>::fail(std::string("cannot find the executable: ") +
                                               std::strerror(errno));
  return std::string(buf, std::size_t(n));
}

Status make_dirs(const std::string& path) {
  std::string partial;
  std::stringstream ss(path);
  for (std::string part; std::getline(ss, part, '/');) {
    if (part.empty()) continue;
    partial += "/" + part;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      return Status::fail("cannot create " + partial + ": " + std::strerror(errno));
  }
  return {};
}
}  // namespace

Autostart::Autostart(std::string app_id, std::string name, std::vector<std::string> args)
    : app_id_(std::move(app_id)), name_(std::move(name)), args_(std::move(args)) {}

std::string Autostart::entry_path() const {
  return config_home() + "/autostart/" + app_id_ + ".desktop";
}

Status Autostart::enable() {
  auto exe = executable_path();
  if (!exe) return Status::fail(exe.error());
  std::string path = entry_path();
  if (auto s = make_dirs(path.substr(0, path.rfind('/'))); !s) return s;
  std::string exec = exec_arg(*exe);
  for (const auto& a : args_) exec += " " + exec_arg(a);
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name_ +
                     "\nExec=" + exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  // Written aside and renamed, so a half-written entry is never left behind.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return Status::fail("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return Status::fail("cannot write " + path + ": " + std::strerror(errno));
  }
  return {};
}

Status Autostart::disable() {
  std::string path = entry_path();
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return Status::fail("cannot remove " + path + ": " + std::strerror(errno));
  return {};
}

Result<bool> Autostart::is_enabled() {
  std::ifstream in(entry_path());
  if (!in) return false;
  // An entry that the desktop was told to hide does not start anything.
  for (std::string line; std::getline(in, line);)
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  return true;
}

}  // namespace kelvo::platform::linux_backend
