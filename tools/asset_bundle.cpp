#include "asset_bundle.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvo::tools {

namespace fs = std::filesystem;

std::vector<std::uint8_t> brotli_compress(std::string_view plain) {
  std::size_t bound = BrotliEncoderMaxCompressedSize(plain.size());
  if (bound == 0) bound = plain.size() + 1024;
  std::vector<std::uint8_t> out(bound);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_digest(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, md, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) +
         "'";
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has_src_attribute(std::string_view tag) {
  // tag is the text between "<script" and ">", lower-cased.
  for (std::size_t i = tag.find("src"); i != std::string_view::npos; i = tag.find("src", i + 1)) {
    const bool starts = i == 0 || std::isspace(static_cast<unsigned char>(tag[i - 1]));
    std::size_t j = i + 3;
    while (j < tag.size() && std::isspace(static_cast<unsigned char>(tag[j]))) ++j;
    const bool ends = j == tag.size() || tag[j] == '=' || tag[j] == '/' ||
                      std::isspace(static_cast<unsigned char>(tag[i + 3]));
    if (starts && ends) return true;
  }
  return false;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + p.string());
  return ss.str();
}

bool is_script(std::string_view key) {
  return key.ends_with(".js") || key.ends_with(".mjs");
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::size_t body_start = tag_end + 1;
    const std::size_t close = low.find("</script", body_start);
    const std::size_t body_end = close == std::string::npos ? low.size() : close;
    const std::string_view tag = std::string_view(low).substr(pos + 7, tag_end - pos - 7);
    if (!has_src_attribute(tag)) out.emplace_back(html.substr(body_start, body_end - body_start));
    pos = body_end;
  }
  return out;
}

Bundle collect_bundle(const fs::path& dir) {
  if (!fs::is_directory(dir)) throw std::runtime_error("not a folder: " + dir.string());
  Bundle bundle;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    BundleFile f;
    f.key = "/" + fs::relative(e.path(), dir).generic_string();
    f.plain = read_file(e.path());
    bundle.files.push_back(std::move(f));
  }
  if (bundle.files.empty()) throw std::runtime_error("no files in " + dir.string());
  // Directory order differs between machines; the table must not.
  std::sort(bundle.files.begin(), bundle.files.end(),
            [](const BundleFile& a, const BundleFile& b) { return a.key < b.key; });
  for (BundleFile& f : bundle.files) {
    f.compressed = brotli_compress(f.plain);
    if (is_script(f.key)) bundle.global_digests.push_back(sha256_digest(f.plain));
    if (f.key.ends_with(".html")) {
      BundlePage page{f.key, {}};
      for (const std::string& s : inline_scripts(f.plain)) page.digests.push_back(sha256_digest(s));
      bundle.pages.push_back(std::move(page));
    }
  }
  return bundle;
}

PhfLayout build_phf(const std::vector<std::string>& keys) {
  const std::size_t n = keys.size();
  PhfLayout layout;
  if (n == 0) {
    layout.disps.push_back({0, 0});
    return layout;
  }
  const std::size_t buckets_n = (n + 4) / 5;
  for (std::uint64_t attempt = 0; attempt < 1000000; ++attempt) {
    const std::uint64_t seed = config::phf_mix(0x4b656c766f417373ULL + attempt);
    std::vector<config::PhfHashes> hashes;
    hashes.reserve(n);
    for (const std::string& k : keys) hashes.push_back(config::phf_hash(seed, k));

    std::vector<std::vector<std::size_t>> buckets(buckets_n);
    for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_n].push_back(i);
    std::vector<std::size_t> order(buckets_n);
    for (std::size_t b = 0; b < buckets_n; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return buckets[a].size() > buckets[b].size();
    });

    std::vector<config::PhfDisplacement> disps(buckets_n, {0, 0});
    std::vector<bool> used(n, false);
    std::vector<std::size_t> slot_of(n, 0);
    bool ok = true;
    for (std::size_t b : order) {
      const std::vector<std::size_t>& members = buckets[b];
      if (members.empty()) continue;
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          const config::PhfDisplacement d{d1, d2};
          std::vector<std::size_t> slots;
          bool fits = true;
          for (std::size_t i : members) {
            const std::size_t s = config::phf_slot(hashes[i], std::span(&d, 1), n);
            if (used[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
              fits = false;
              break;
            }
            slots.push_back(s);
          }
          if (!fits) continue;
          disps[b] = d;
          for (std::size_t m = 0; m < members.size(); ++m) {
            used[slots[m]] = true;
            slot_of[members[m]] = slots[m];
          }
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) {
      layout.seed = seed;
      layout.disps = std::move(disps);
      layout.slot_of = std::move(slot_of);
      return layout;
    }
  }
  throw std::runtime_error("no perfect hash found");
}

namespace {

std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out.append(buf);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string hex_seed(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llxULL", static_cast<unsigned long long>(v));
  return buf;
}

void emit_disps(std::ostringstream& o, std::string_view name,
                const std::vector<config::PhfDisplacement>& disps) {
  o << "constexpr PhfDisplacement " << name << "[] = {";
  for (std::size_t i = 0; i < disps.size(); ++i) {
    o << (i ? ", " : "") << "{" << disps[i].d1 << "u, " << disps[i].d2 << "u}";
  }
  o << "};\n";
}

template <class T>
std::vector<std::size_t> rows_in_slot_order(const std::vector<T>& items, const PhfLayout& l) {
  std::vector<std::size_t> by_slot(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) by_slot[l.slot_of[i]] = i;
  return by_slot;
}

}  // namespace

std::string emit_cpp(const Bundle& bundle) {
  std::ostringstream o;
  o << "// Generated by kelvo_asset_gen from the built pages; do not edit.\n"
       "#include \"config/embedded_assets.h\"\n\n"
       "namespace kelvo::config {\n"
       "namespace {\n\n";

  for (std::size_t i = 0; i < bundle.files.size(); ++i) {
    const BundleFile& f = bundle.files[i];
    o << "// " << f.key << ": " << f.plain.size() << " bytes, " << f.compressed.size()
      << " compressed\n";
    o << "constexpr std::uint8_t kData" << i << "[] = {";
    for (std::size_t b = 0; b < f.compressed.size(); ++b) {
      if (b % 20 == 0) o << "\n   ";
      o << ' ' << static_cast<unsigned>(f.compressed[b]) << ',';
    }
    o << "\n};\n\n";
  }

  std::vector<std::string> keys;
  for (const BundleFile& f : bundle.files) keys.push_back(f.key);
  const PhfLayout rows = build_phf(keys);
  emit_disps(o, "kRowDisps", rows.disps);
  o << "constexpr AssetEntry kRows[] = {\n";
  for (std::size_t i : rows_in_slot_order(bundle.files, rows)) {
    o << "    {" << cpp_literal(bundle.files[i].key) << ", kData" << i << "},\n";
  }
  o << "};\n\n";

  o << "constexpr ScriptDigest kGlobalDigests[] = {\n";
  for (const std::string& d : bundle.global_digests) {
    o << "    {DigestKind::Script, " << cpp_literal(d) << "},\n";
  }
  if (bundle.global_digests.empty()) o << "    {DigestKind::Script, \"\"},\n";
  o << "};\n\n";

  for (std::size_t p = 0; p < bundle.pages.size(); ++p) {
    if (bundle.pages[p].digests.empty()) continue;
    o << "constexpr ScriptDigest kPage" << p << "Digests[] = {\n";
    for (const std::string& d : bundle.pages[p].digests) {
      o << "    {DigestKind::Script, " << cpp_literal(d) << "},\n";
    }
    o << "};\n";
  }
  std::vector<std::string> page_keys;
  for (const BundlePage& p : bundle.pages) page_keys.push_back(p.key);
  const PhfLayout pages = build_phf(page_keys);
  emit_disps(o, "kPageDisps", pages.disps);
  if (bundle.pages.empty()) {
    o << "constexpr PageDigests kPages[] = {{\"\", {}}};\n";
  } else {
    o << "constexpr PageDigests kPages[] = {\n";
    for (std::size_t p : rows_in_slot_order(bundle.pages, pages)) {
      o << "    {" << cpp_literal(bundle.pages[p].key) << ", ";
      if (bundle.pages[p].digests.empty()) {
        o << "{}";
      } else {
        o << "kPage" << p << "Digests";
      }
      o << "},\n";
    }
    o << "};\n";
  }

  const std::size_t global_n = bundle.global_digests.size();
  const std::size_t pages_n = bundle.pages.size();
  o << "\n}  // namespace\n\n"
       "constinit const EmbeddedAssets EMBEDDED_ASSETS{\n"
    << "    {" << hex_seed(rows.seed) << ", kRowDisps, kRows},\n"
    << "    std::span<const ScriptDigest>(kGlobalDigests, " << global_n << "),\n"
    << "    {" << hex_seed(pages.seed) << ", kPageDisps, std::span<const PageDigests>(kPages, "
    << pages_n << ")},\n"
    << "};\n\n"
       "}  // namespace kelvo::config\n";
  return o.str();
}

}  // namespace kelvo::tools
