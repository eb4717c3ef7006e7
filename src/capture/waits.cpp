/*
 * Provides the real sleeper: one function-local static ThreadSleeper, shared by every caller, that
 * blocks the calling thread.
 */
#include "capture/waits.h"

#include <chrono>
#include <thread>

namespace kelvo::capture {
namespace {
struct ThreadSleeper final : Sleeper {
  void sleep_ms(std::uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};
}  // namespace

Sleeper& real_sleeper() {
  static ThreadSleeper sleeper;
  return sleeper;
}

}  // namespace kelvo::capture
