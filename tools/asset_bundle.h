#pragma once
// Build-time side of the embedded asset table: reads the built page folder,
// compresses every file, computes the script digests, lays the rows out in a
// perfect-hash table and prints it as C++ source for embedded_assets.h.
//
//   collect_bundle(dir)       every regular file under dir, keyed "/a/b.ext",
//                             sorted by key; throws std::runtime_error on failure
//   build_phf(keys)           seed + displacements + slot of each key (exact,
//                             deterministic: the same keys always give the same table)
//   emit_cpp(bundle)          the generated source text
//   sha256_digest(bytes)      "'sha256-<base64>'"
//   inline_scripts(html)      the bodies of the <script> elements without src
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/phf.h"

namespace kelvo::tools {

struct BundleFile {
  std::string key;
  std::string plain;
  std::vector<std::uint8_t> compressed;
};

struct BundlePage {
  std::string key;
  std::vector<std::string> digests;
};

struct Bundle {
  std::vector<BundleFile> files;        // sorted by key
  std::vector<std::string> global_digests;  // the script files, in key order
  std::vector<BundlePage> pages;        // the HTML files, in key order
};

struct PhfLayout {
  std::uint64_t seed = 0;
  std::vector<config::PhfDisplacement> disps;
  std::vector<std::size_t> slot_of;  // slot_of[i] = slot of keys[i]
};

std::vector<std::uint8_t> brotli_compress(std::string_view plain);
std::string sha256_digest(std::string_view bytes);
std::vector<std::string> inline_scripts(std::string_view html);
Bundle collect_bundle(const std::filesystem::path& dir);
PhfLayout build_phf(const std::vector<std::string>& keys);
std::string emit_cpp(const Bundle& bundle);

}  // namespace kelvo::tools
