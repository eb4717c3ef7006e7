// The asset lookup behind the app scheme: any request path gives a row of the
// table or "not found", never anything else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/assets.h"
#include "config/embedded_assets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo::config;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  if (const auto served = serve(EMBEDDED_ASSETS, "default-src 'self'", path)) {
    const auto plain = get_asset(EMBEDDED_ASSETS, served->key);
    if (!plain || *plain != served->body) __builtin_trap();
  }
  (void)get_asset(EMBEDDED_ASSETS, path);
  return 0;
}
