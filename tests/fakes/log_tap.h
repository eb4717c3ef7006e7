#pragma once
// The log facility, started for the tap's life, with what it writes to
// standard output caught line by line.
#include <string>
#include <vector>

#include "fakes.h"

namespace kelvo::test {

class LogTap final : public LogSource {
 public:
  LogTap();
  ~LogTap() override;
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;
  // "INFO message" for each line logged since the last drain.
  std::vector<std::string> drain() override;

 private:
  std::string dir_;
  bool started_ = false;
};

}  // namespace kelvo::test
