#pragma once
// The capture's fixed waits go through a sleeper so that tests can run them
// on a fake clock.
#include <cstdint>

namespace kelvo::capture {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_ms(std::uint32_t ms) = 0;
};

// Really sleeps the calling thread.
Sleeper& real_sleeper();

}  // namespace kelvo::capture
