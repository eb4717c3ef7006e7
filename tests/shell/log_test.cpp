/*
 * Tests the log facility: the fixed line format with a UTC date and time, the size limit at which
 * the log file starts over, and the process-wide start that registers one file at a time. The
 * format tests call format_record with chosen time points, the file tests write into a fresh
 * TempDir, and the facility tests go through LogCapture, which reads lines back without their
 * 22-character date and time prefix.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "log_capture.h"

namespace kelvo::test {
namespace {

using std::chrono::system_clock;

// Builds a time point from UTC fields; timegm, unlike mktime, ignores the local time zone, so the
// expected lines hold on any machine.
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm));
}

TEST(LogFormat, LinesCarryUtcDateTimeTargetAndLevel) {
  struct Case {
    log::Level level;
    const char* target;
    const char* message;
    system_clock::time_point when;
    const char* line;
  };
  // Fractions of a second are dropped, not rounded (23:59:59.999 prints 23:59:59), and an empty
  // message still leaves the space after the level and the newline.
  const Case cases[] = {
      {log::Level::Info, "app_lib", "Main window found at startup", utc(2026, 1, 31, 13, 5, 9),
       "[2026-01-31][13:05:09][app_lib][INFO] Main window found at startup\n"},
      {log::Level::Warn, "app_lib", "x", utc(2026, 12, 1, 0, 0, 0),
       "[2026-12-01][00:00:00][app_lib][WARN] x\n"},
      {log::Level::Error, "shell", "", utc(1999, 2, 3, 23, 59, 59) + std::chrono::milliseconds(999),
       "[1999-02-03][23:59:59][shell][ERROR] \n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(log::format_record(c.level, c.target, c.message, c.when), c.line);
}

TEST(LogFormat, IgnoresTheLocalTimeZone) {
  // 23:30 UTC is 00:30 of the next day one hour east.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // The POSIX TZ value "XXX-1" means one hour east of UTC; tzset makes the C library read it
  // again.
  setenv("TZ", "XXX-1", 1);
  tzset();
  const std::string line =
      log::format_record(log::Level::Info, "app_lib", "m", utc(2026, 3, 14, 23, 30, 0));
  // TZ is restored before the expectation, so a failing check cannot leave the changed zone to
  // later tests.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  EXPECT_EQ(line, "[2026-03-14][23:30:00][app_lib][INFO] m\n");
}

TEST(LogFile, StartsAfreshRatherThanPassTheLimit) {
  struct Case {
    std::size_t before;  // bytes in the file before the record (-1: no file)
    bool exists;
    std::size_t record;
    bool replaced;  // the file then holds the record alone
  };
  // With the default limit of 40,000 bytes, a record is appended while file plus record fits, e.g.
  // 39,990 + 10; one byte more replaces the file. An empty or missing file takes any record whole,
  // even one of 50,000 bytes.
  const Case cases[] = {
      {39990, true, 10, false},  // exactly 40,000
      {39990, true, 11, true},
      {39990, true, 500, true},
      {0, true, 50000, false},   // empty file: written whole
      {0, false, 50000, false},  // no file: written whole
      {1, true, 40000, true},
      {0, true, 40000, false},
      {40000, true, 1, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "Kelvo.log";
    const std::string old(c.before, 'o');
    if (c.exists) std::ofstream(path, std::ios::binary) << old;
    log::LogFile file(path.string());
    ASSERT_TRUE(file.open());
    // The record counts its newline, so exactly c.record bytes are written.
    const std::string record(c.record - 1, 'r');
    ASSERT_TRUE(file.append(record + "\n"));
    const std::string expected = c.replaced ? record + "\n" : old + record + "\n";
    const std::string got = read_file(path);
    EXPECT_EQ(got.size(), expected.size()) << c.before << " + " << c.record;
    EXPECT_TRUE(got == expected) << c.before << " + " << c.record;
    // size() reports all bytes now in the file, including those kept from before.
    EXPECT_EQ(file.size(), expected.size());
  }
}

TEST(LogFile, KeepsEarlierRecordsAndCountsWhatItWrote) {
  TempDir dir;
  const auto path = dir.path() / "Kelvo.log";
  std::ofstream(path, std::ios::binary) << "earlier run\n";
  // The second argument sets the limit, here 30 bytes.
  log::LogFile file(path.string(), 30);
  ASSERT_TRUE(file.open());
  ASSERT_TRUE(file.append("0123456789\n"));  // 12 + 11 = 23
  EXPECT_EQ(read_file(path), "earlier run\n0123456789\n");
  ASSERT_TRUE(file.append("abcdefgh\n"));  // 23 + 9 = 32 > 30
  EXPECT_EQ(read_file(path), "abcdefgh\n");
}

TEST(LogFacility, WritesNothingBeforeStartAndWholeLinesAfter) {
  LogCapture logs;
  // Dropped: no file is registered yet.
  log::info("before start");
  ASSERT_TRUE(logs.start());
  log::info("one");
  log::write(log::Level::Error, "other", "two");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) log::warn(std::string(100, 'w'));
    });
  for (auto& t : threads) t.join();
  auto lines = logs.lines();
  // Two single lines plus 4 threads times 20 warnings; each line must arrive whole, never mixed
  // with another thread's.
  ASSERT_EQ(lines.size(), 82u);
  EXPECT_EQ(lines[0], "[app_lib][INFO] one");
  EXPECT_EQ(lines[1], "[other][ERROR] two");
  for (std::size_t i = 2; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "[app_lib][WARN] " + std::string(100, 'w'));
}

TEST(LogFacility, StartFailsWhereNoFolderCanBeMade) {
  TempDir dir;
  // A regular file stands where the log folder's parent must go, so the folder cannot be made.
  std::ofstream(dir.path() / "file") << "x";
  Status s = log::start((dir.path() / "file" / "logs").string(), "Kelvo.log");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("log folder"), std::string::npos) << s.error();
  // Nothing was registered: a later start works.
  LogCapture logs;
  ASSERT_TRUE(logs.start());
  // Only one log can be registered at a time: a second start fails while the first is active.
  Status twice = log::start(dir.path().string(), "Other.log");
  ASSERT_FALSE(twice);
}

}  // namespace
}  // namespace kelvo::test
