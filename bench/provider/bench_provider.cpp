// 200 sequential call_ai against a loopback server that answers at once; prints the
// median and spread of the time per call and the peak resident memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "loopback_server.h"
#include "provider/provider.h"

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);

  const std::string reply = kelvo::testing::http_response(
      200, R"({"choices":[{"message":{"role":"assistant","content":"Corrected text, ready to paste."}}]})");
  kelvo::testing::LoopbackServer server(
      [&](const kelvo::testing::SeenRequest&) { return std::optional<kelvo::testing::Answer>(reply); });

  kelvo::provider::AiRequest request{"OpenAI", server.url("/v1/chat/completions"), "sk-bench", "gpt-4o-mini",
                                     "Fix the grammar.", std::string(2000, 'x')};
  std::vector<double> ms;
  ms.reserve(std::size_t(calls));
  int failures = 0;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto result = kelvo::provider::call_ai(request);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!result) ++failures;
  }
  std::sort(ms.begin(), ms.end());
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("bench_provider: %d sequential call_ai over loopback, %d failed\n", calls, failures);
  std::printf("  median per call: %.3f ms (min %.3f, p90 %.3f, max %.3f)\n", ms[ms.size() / 2], ms.front(),
              ms[ms.size() * 9 / 10], ms.back());
  std::printf("  peak resident memory: %.1f MiB\n", double(usage.ru_maxrss) / 1024.0);
  return failures == 0 ? 0 : 1;
}
