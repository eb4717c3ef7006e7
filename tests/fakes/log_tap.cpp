#include "log_tap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "base/log.h"

namespace kelvo::test {

LogTap::LogTap() {
  testing::internal::CaptureStdout();
  // The facility writes nothing until it is started.
  char dir[] = "/tmp/kelvo-log-tap-XXXXXX";
  if (mkdtemp(dir)) {
    dir_ = dir;
    started_ = bool(log::start(dir_, "log-tap.log"));
  }
}

LogTap::~LogTap() {
  if (started_) log::stop();
  std::fputs(testing::internal::GetCapturedStdout().c_str(), stderr);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> LogTap::drain() {
  std::cout.flush();
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    bool logged = false;
    for (const char* level : {"INFO", "WARN", "ERROR"}) {
      const std::string tag = std::string("[") + level + "] ";
      if (auto at = line.find(tag); at != std::string::npos) {
        lines.push_back(std::string(level) + " " + line.substr(at + tag.size()));
        logged = true;
        break;
      }
    }
    // Test failure reports land here too while standard output is caught.
    if (!logged) std::fprintf(stderr, "%s\n", line.c_str());
  }
  return lines;
}

}  // namespace kelvo::test
