#pragma once
// The embedded page files and how they are served.
//
// `EmbeddedAssets` is constant data of the build (see embedded_assets.h for the
// table itself): the rows, each one whole Brotli stream keyed by its path
// ("/index.html", "/assets/index.js", ...), and the script digests that go into
// each page's content security policy.
//
//   get_asset(assets, key)            plain bytes of the row whose key equals `key`
//                                     byte for byte; nullopt when there is no such
//                                     row or its stream does not decode completely
//   list_assets(assets)               (key, compressed bytes) in table order
//   script_digests_for(assets, page)  the global digests, then the page's own
//   brotli_decompress(bytes)          one complete stream -> plain bytes, or nullopt
//   mime_type_for(key)                content type from the file's extension
//   page_policy(csp, digests)         the configured policy plus the script rule
//   serve(assets, csp, request_path)  what the URI-scheme handler answers for a
//                                     request path (the path part of the URI, no
//                                     query): percent-decoded, one leading "/"
//                                     dropped, "" -> "index.html", then tried as
//                                     path, path + ".html", path + "/index.html",
//                                     "index.html"; nullopt = answer "not found"
//
// Nothing is cached: every call decompresses into a fresh buffer.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/phf.h"

namespace kelvo::config {

struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> data;  // one Brotli stream
};

enum class DigestKind { Script, Style };

struct ScriptDigest {
  DigestKind kind;
  std::string_view value;  // "'sha256-<base64>'"
};

struct PageDigests {
  std::string_view key;  // an HTML page's row key
  std::span<const ScriptDigest> digests;
};

struct EmbeddedAssets {
  PhfTable<AssetEntry> rows;
  std::span<const ScriptDigest> global_digests;
  PhfTable<PageDigests> page_digests;
};

struct ServedAsset {
  std::string key;                 // the row that answered, e.g. "/index.html"
  std::vector<std::uint8_t> body;  // plain bytes
  std::string mime_type;
  std::string content_security_policy;  // for every file
};

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data);

std::optional<std::vector<std::uint8_t>> get_asset(const EmbeddedAssets& assets,
                                                   std::string_view key);

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets(
    const EmbeddedAssets& assets);

std::vector<ScriptDigest> script_digests_for(const EmbeddedAssets& assets,
                                             std::string_view page_key);

std::string_view mime_type_for(std::string_view key);

std::string page_policy(std::string_view configured_csp, std::span<const ScriptDigest> digests);

std::optional<ServedAsset> serve(const EmbeddedAssets& assets, std::string_view configured_csp,
                                 std::string_view request_path);

}  // namespace kelvo::config
