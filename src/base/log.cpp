/*
 * Keeps one process-wide log sink behind a mutex. Between start and stop, write formats a record
 * stamped in UTC, copies it to standard output and appends it to the LogFile. LogFile tracks the
 * file's size itself: it takes the size from the file on open and adds the bytes of each write.
 * When a record would take a non-empty file past the limit, LogFile deletes the file and begins a
 * new one before writing.
 */
#include "base/log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

namespace kelvo::log {

namespace {

// The trailing return covers a Level value outside the three enumerators, which the switch does
// not handle.
const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
  }
  return "INFO";
}

struct Facility {
  std::mutex mu;
  std::unique_ptr<LogFile> file;  // null while not registered
};

// Never destroyed: threads still running at exit may log.
Facility& facility() {
  static Facility* f = new Facility;
  return *f;
}

}  // namespace

std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // gmtime_r writes into the local tm rather than a shared static, so concurrent callers do not
  // overwrite each other.
  gmtime_r(&t, &utc);
  char stamp[64];
  // A time of 13:05:09 UTC ends the stamp in "][13:05:09]".
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string line(stamp);
  // The extra 12 covers "[", "][", "] " and "\n" (6 characters) plus the longest level name,
  // "ERROR" (5 characters), which makes 11.
  line.reserve(line.size() + target.size() + message.size() + 12);
  line += '[';
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

LogFile::LogFile(std::string path, std::uint64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

LogFile::~LogFile() {
  if (file_) std::fclose(file_);
}

Status LogFile::reopen(const char* mode) {
  if (file_) std::fclose(file_);
  // The old handle is closed first, so when the new open fails file_ stays null and later appends
  // fail.
  file_ = std::fopen(path_.c_str(), mode);
  if (!file_) return Status::fail("cannot open the log file " + path_ + ": " + std::strerror(errno));
  return Status::ok();
}

Status LogFile::open() {
  if (Status s = reopen("ab"); !s) return s;
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path_, ec);
  // A size that cannot be read counts as 0, so the first append after open never starts the file
  // afresh.
  size_ = ec ? 0 : bytes;
  return Status::ok();
}

Status LogFile::append(std::string_view record) {
  if (!file_) return Status::fail("the log file is not open");
  // Starting afresh needs size_ > 0, so a single record larger than the limit still goes into an
  // empty file. With the 40000 limit, a file of 39990 bytes and a 20-byte record, the file is
  // deleted and the record begins the new one.
  if (size_ > 0 && size_ + record.size() > max_bytes_) {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (Status s = reopen("wb"); !s) return s;
    size_ = 0;
  }
  const std::size_t n = std::fwrite(record.data(), 1, record.size(), file_);
  std::fflush(file_);
  // size_ grows by the bytes actually written, even on a short write.
  size_ += n;
  if (n != record.size()) return Status::fail("cannot write the log file " + path_);
  return Status::ok();
}

bool write(Level level, std::string_view target, std::string_view message) {
  Facility& f = facility();
  // One lock covers formatting, standard output and the file, so records from different threads
  // never interleave.
  std::lock_guard lock(f.mu);
  if (!f.file) return false;
  const std::string line = format_record(level, target, message, std::chrono::system_clock::now());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  (void)f.file->append(line);  // a log write has nowhere to report to
  return true;
}

Status start(const std::string& directory, const std::string& file_name) {
  Facility& f = facility();
  std::lock_guard lock(f.mu);
  // A second start fails rather than replacing the open file.
  if (f.file) return Status::fail("a log facility is already registered");
  std::error_code ec;
  // create_directories reports no error when the folder already exists.
  std::filesystem::create_directories(directory, ec);
  if (ec) return Status::fail("cannot create the log folder " + directory + ": " + ec.message());
  auto file = std::make_unique<LogFile>((std::filesystem::path(directory) / file_name).string());
  if (Status s = file->open(); !s) return s;
  // The facility is registered only once the file has opened, so a failed start leaves records
  // going nowhere.
  f.file = std::move(file);
  return Status::ok();
}

void stop() {
  Facility& f = facility();
  std::lock_guard lock(f.mu);
  // Resetting the pointer closes the file through LogFile's destructor.
  f.file.reset();
}

}  // namespace kelvo::log
