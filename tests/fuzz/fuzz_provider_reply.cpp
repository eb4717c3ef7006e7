// The reader of a provider's reply, in both wire styles. First byte: the style;
// next two: the status; the rest: the body as received. Every text it gives is
// valid UTF-8, and the body in an error text is cut to its limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "provider/provider.h"
#include "provider/utf8.h"

namespace {

bool valid_utf8(const std::string& s) { return kelvo::provider::decode_utf8_lossy(s) == s; }

void check_cut(const std::string& text, std::string_view prefix, std::size_t limit) {
  if (text.compare(0, prefix.size(), prefix) != 0) return;
  if (text.size() - prefix.size() > limit) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool anthropic = data[0] & 1;
  const long status = 100 + ((long(data[1]) << 8 | data[2]) % 500);
  const std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);
  const auto got = kelvo::provider::read_reply(status, body, anthropic);
  const std::string& text = got ? *got : got.error();
  if (!valid_utf8(text)) __builtin_trap();
  if (got) {
    if (text.empty() || status < 200 || status > 299) __builtin_trap();
  } else {
    if (status < 200 || status > 299) check_cut(text, "API Error " + std::to_string(status) + ": ", 200);
    check_cut(text, "Empty response from API: ", 300);
  }
  return 0;
}
