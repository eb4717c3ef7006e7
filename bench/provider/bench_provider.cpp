// 200 sequential call_ai against a loopback server that answers at once: the median and
// spread of the time per call. Then 200 calls at once against a server that answers each
// 200 ms after it arrives: the time until all are answered and the process's threads.
// Last, the peak resident memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "provider/provider.h"

namespace {

// Reads the kernel's status file for this process and parses the number after the 8-character
// "Threads:" label, which substr skips. It gives -1 when the file cannot be read or has no such
// line; the peak tracking below never picks that over a real count.
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // A first argument sets the call count for both rounds. It is at least 1 even when the argument
  // is zero or not a number, since atoi gives 0 then; without an argument the count is 200.
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  // Proxy variables are cleared so that no proxy set in the environment sits between the calls and
  // the loopback server.
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);

  const std::string reply = kelvo::testing::http_response(
      200, R"({"choices":[{"message":{"role":"assistant","content":"Corrected text, ready to paste."}}]})");
  kelvo::testing::LoopbackServer server(
      [&](const kelvo::testing::SeenRequest&) { return std::optional<kelvo::testing::Answer>(reply); });

  // Each request carries 2000 bytes of text, so every call sends a body of at least that size.
  kelvo::provider::AiRequest request{"OpenAI", server.url("/v1/chat/completions"), "sk-bench", "gpt-4o-mini",
                                     "Fix the grammar.", std::string(2000, 'x')};
  std::vector<double> ms;
  ms.reserve(std::size_t(calls));
  int failures = 0;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto result = kelvo::provider::call_ai(request);
    // The time covers the whole call, and failed calls enter the figures too; they are only
    // counted apart.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!result) ++failures;
  }
  // One sort gives the order statistics read below by index, without interpolation. With 200 calls
  // the median is ms[100] and p90 is ms[180]; ms is never empty because calls is at least 1.
  std::sort(ms.begin(), ms.end());
  std::printf("bench_provider: %d sequential call_ai over loopback, %d failed\n", calls, failures);
  std::printf("  median per call: %.3f ms (min %.3f, p90 %.3f, max %.3f)\n", ms[ms.size() / 2], ms.front(),
              ms[ms.size() * 9 / 10], ms.back());

  // All at once, each answered 200 ms after it arrives.
  kelvo::testing::HoldingServer slow({.delay = std::chrono::milliseconds(200)},
                                     [&](const kelvo::testing::SeenRequest&) { return reply; });
  // The same request, now pointed at the delaying server.
  request.api_url = slow.url("/v1/chat/completions");
  const int threads_before = thread_count();
  std::mutex mu;
  std::condition_variable cv;
  // most_threads starts at the count before the calls, so the reported peak is never below it.
  int ended = 0, failed = 0, most_threads = threads_before;
  const auto t0 = std::chrono::steady_clock::now();
  // start_call_ai returns without waiting, and the callbacks may run while this loop is still
  // starting calls. That is why the counters change only under mu and each callback wakes the
  // waiting loop.
  for (int i = 0; i < calls; ++i)
    kelvo::provider::start_call_ai(request, [&](kelvo::provider::CallResult r) {
      std::lock_guard lock(mu);
      ++ended;
      if (!r) ++failed;
      cv.notify_all();
    });
  // The wait times out every 5 ms so the thread count is sampled while calls are in flight. The
  // predicate also catches a notify that came before the wait began.
  for (bool all = false; !all;) {
    most_threads = std::max(most_threads, thread_count());
    std::unique_lock lock(mu);
    all = cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return ended == calls; });
  }
  // Measured from before the first start, so the time to start all the calls is included.
  const double all_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("  %d at once, each answered 200 ms after it arrives: all done in %.1f ms, %d failed, "
              "%zu in flight at most\n",
              calls, all_ms, failed, slow.most_held());
  std::printf("  threads of the process: %d before, %d at most while they ran\n", threads_before, most_threads);

  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MiB.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("  peak resident memory: %.1f MiB\n", double(usage.ru_maxrss) / 1024.0);
  // The exit code is 1 when any call of either round failed.
  return failures == 0 && failed == 0 ? 0 : 1;
}
