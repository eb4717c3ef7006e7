#pragma once
// UTF-8 helpers for reply bodies.
#include <string>
#include <string_view>

namespace kelvo::provider {

// Every invalid sequence (its longest valid beginning) becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// At most max_bytes of valid UTF-8 text, ending on a whole character.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace kelvo::provider
