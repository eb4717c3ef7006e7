#pragma once
// The capture's waits on a clock of the test's own: each wait is journalled
// and only moves the clock. For tests that link kelvo_capture.
#include <cstdint>
#include <string>

#include "capture/waits.h"
#include "fakes.h"

namespace kelvo::test {

struct FakeSleeper final : capture::Sleeper {
  explicit FakeSleeper(Journal& j) : journal(j) {}
  void sleep_ms(std::uint32_t ms) override {
    journal.add("sleep " + std::to_string(ms));
    now_ms += ms;
  }
  Journal& journal;
  std::uint64_t now_ms = 0;
};

}  // namespace kelvo::test
