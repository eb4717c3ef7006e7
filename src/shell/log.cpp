#include "shell/log.h"

#include <cstdio>
#include <mutex>

namespace kelvo::log {

// Until the facility is registered, records go to standard output only.
void write(Level level, std::string_view target, std::string_view message) {
  static std::mutex mu;
  const char* name = level == Level::Error ? "ERROR" : level == Level::Warn ? "WARN" : "INFO";
  std::lock_guard lock(mu);
  std::fprintf(stdout, "[%.*s][%s] %.*s\n", int(target.size()), target.data(), name,
               int(message.size()), message.data());
  std::fflush(stdout);
}

}  // namespace kelvo::log
