#pragma once
// The one log facility: every thread may call it; a record is written whole.
// Until start() registers it, records go nowhere.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::log {

enum class Level { Error, Warn, Info };

// Records of Kelvo's own code carry this target.
inline constexpr std::string_view kTarget = "app_lib";

// The log file never grows past this, one record aside.
inline constexpr std::uint64_t kMaxFileBytes = 40000;

// Whether a registered facility took the record.
bool write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view m) { write(Level::Error, kTarget, m); }
inline void warn(std::string_view m) { write(Level::Warn, kTarget, m); }
inline void info(std::string_view m) { write(Level::Info, kTarget, m); }

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", date and time in UTC.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::chrono::system_clock::time_point when);

// An append-only file that starts afresh instead of passing the size limit.
class LogFile {
 public:
  explicit LogFile(std::string path, std::uint64_t max_bytes = kMaxFileBytes);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens the file for appending, creating it if need be; the size is taken
  // from the file.
  Status open();
  // Writes the record whole. If the file is not empty and the record would
  // take it past the limit, the file is deleted and begun anew first.
  Status append(std::string_view record);
  std::uint64_t size() const { return size_; }

 private:
  Status reopen(const char* mode);
  std::string path_;
  std::uint64_t max_bytes_;
  std::uint64_t size_ = 0;
  std::FILE* file_ = nullptr;
};

// Registers the facility: standard output and the file `file_name` in
// `directory` (created if missing). Fails when the folder or the file cannot
// be made or opened, or when a facility is already registered.
Status start(const std::string& directory, const std::string& file_name);
// Unregisters it; records go nowhere again.
void stop();

}  // namespace kelvo::log
