// Starts one call with the default time limit to the URL given, then returns from main
// once its standard input closes, with the call still in flight.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "provider/provider.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  const kelvo::provider::AiRequest request{"OpenAI", argv[1], "sk-probe", "m", "p", "t"};
  kelvo::provider::start_call_ai(request, [](kelvo::provider::CallResult) {
    std::fputs("answered\n", stdout);
    std::fflush(stdout);
  });
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
