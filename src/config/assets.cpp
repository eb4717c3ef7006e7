/*
 * Serves the embedded page files: rows are found through the perfect-hash table, each hit is
 * decompressed from Brotli into a fresh buffer, and the result gets a content type and a content
 * security policy. `serve` is the entry point. It normalises the request path, tries up to four
 * keys in order through `get_asset`, and for the first that decodes builds the policy from the
 * configured text plus the digests from `script_digests_for`. No state is kept between calls
 * beyond the constant asset table.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include <memory>

namespace kelvo::config {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data) {
  // The decoder is destroyed on every return path, including the early `nullopt` ones.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  // The floor of 64 keeps the doubling below from starting at zero: an empty input would otherwise
  // give a zero-size buffer that never grows.
  std::vector<std::uint8_t> out(data.size() < 64 ? 64 : data.size());
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::size_t produced = 0;
  // Example: a stream of 200 plain bytes starts in 64 bytes, asks for more output at 64 and again
  // at 128, succeeds in 256 and is trimmed to 200.
  for (;;) {
    std::size_t available_out = out.size() - produced;
    // `next_out` is rebuilt from `produced` on each pass because `resize` may move the buffer.
    std::uint8_t* next_out = out.data() + produced;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    // A stream that ends early, carries bytes after its end or is malformed
    // counts as no file at all.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    // Drops the unused tail of the last doubling.
    out.resize(produced);
    return out;
  }
}

std::optional<std::vector<std::uint8_t>> get_asset(const EmbeddedAssets& assets,
                                                   std::string_view key) {
  // `find` still compares the whole key, so a key that merely hashes to an occupied slot gives
  // null.
  const AssetEntry* row = assets.rows.find(key);
  if (row == nullptr) return std::nullopt;
  return brotli_decompress(row->data);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets(
    const EmbeddedAssets& assets) {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(assets.rows.rows.size());
  // Entries point into the constant table, and `data` stays compressed.
  for (const AssetEntry& row : assets.rows.rows) out.emplace_back(row.key, row.data);
  return out;
}

std::vector<ScriptDigest> script_digests_for(const EmbeddedAssets& assets,
                                             std::string_view page_key) {
  // Both digest kinds are copied; `page_policy` keeps only the script ones. A key with no page
  // entry gets just the global digests.
  std::vector<ScriptDigest> out(assets.global_digests.begin(), assets.global_digests.end());
  if (const PageDigests* page = assets.page_digests.find(page_key)) {
    out.insert(out.end(), page->digests.begin(), page->digests.end());
  }
  return out;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be present: "%41" becomes "A", while a trailing "%4" stays as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Example: "%2f" gives 2 * 16 + 15 = 47, which is "/".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Table keys carry a leading "/" that `serve` strips from the request, so this puts it back.
std::string key_form(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  key.push_back('/');
  key.append(path);
  return key;
}

}  // namespace

std::string_view mime_type_for(std::string_view key) {
  // Suffixes are matched case-sensitively, so "PAGE.HTML" falls through to octet-stream.
  if (ends_with(key, ".html") || ends_with(key, ".htm")) return "text/html";
  if (ends_with(key, ".js") || ends_with(key, ".mjs")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".ico")) return "image/x-icon";
  if (ends_with(key, ".json")) return "application/json";
  return "application/octet-stream";
}

std::string page_policy(std::string_view configured_csp, std::span<const ScriptDigest> digests) {
  std::string policy(configured_csp);
  // The separating space is added only after non-empty text; an empty policy yields "script-src
  // 'self';" alone.
  if (!policy.empty()) policy.push_back(' ');
  policy.append("script-src 'self'");
  for (const ScriptDigest& d : digests) {
    if (d.kind != DigestKind::Script) continue;
    policy.push_back(' ');
    policy.append(d.value);
  }
  // Example: "default-src 'self';" with one script digest D gives "default-src 'self'; script-src
  // 'self' D;".
  policy.push_back(';');
  return policy;
}

std::optional<ServedAsset> serve(const EmbeddedAssets& assets, std::string_view configured_csp,
                                 std::string_view request_path) {
  std::string path = percent_decode(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // For "/about" the keys are "/about", "/about.html", "/about/index.html" and then "/index.html".
  // Any unknown path therefore falls back to the index page, and `nullopt` comes only when that
  // page is also missing or fails to decode. A row that does not decode is skipped like a missing
  // one.
  const std::string candidates[] = {key_form(path), key_form(path + ".html"),
                                    key_form(path + "/index.html"), key_form("index.html")};
  for (const std::string& key : candidates) {
    std::optional<std::vector<std::uint8_t>> body = get_asset(assets, key);
    if (!body) continue;
    ServedAsset served;
    served.key = key;
    served.body = std::move(*body);
    served.mime_type = std::string(mime_type_for(key));
    // Every file, not only the pages: a script, a style sheet or the logo
    // opened as a document of the app's origin must not run without it.
    const std::vector<ScriptDigest> digests = script_digests_for(assets, key);
    served.content_security_policy = page_policy(configured_csp, digests);
    return served;
  }
  return std::nullopt;
}

}  // namespace kelvo::config
