#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <unistd.h>

#include "asset_bundle.h"
#include "config/embedded_assets.h"
#include "test_files.h"

namespace kelvo::tools {
namespace {

namespace fs = std::filesystem;
using config::test::read_bytes;

// Window size of a Brotli stream, from its first bits (RFC 7932, 9.1).
int stream_window_bits(std::span<const std::uint8_t> s) {
  const unsigned bits = s[0] | (s.size() > 1 ? s[1] << 8 : 0);
  if ((bits & 1) == 0) return 16;
  if (const unsigned n = (bits >> 1) & 7; n != 0) return static_cast<int>(17 + n);
  if (const unsigned m = (bits >> 4) & 7; m != 0) return static_cast<int>(8 + m);
  return 17;
}

TEST(AssetBundle, EveryRowIsOneStreamWithAFourMegabyteWindow) {
  for (const config::AssetEntry& row : config::EMBEDDED_ASSETS.rows.rows) {
    EXPECT_EQ(stream_window_bits(row.data), 22) << row.key;
  }
}

TEST(AssetBundle, CompressionRoundTrips) {
  for (std::string_view plain : {std::string_view(""), std::string_view("a"),
                                 std::string_view("<!doctype html>\n<html></html>\n")}) {
    const auto packed = brotli_compress(plain);
    const auto back = config::brotli_decompress(packed);
    ASSERT_TRUE(back) << plain;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(AssetBundle, PerfectHashPlacesEveryKeyInItsOwnSlot) {
  std::mt19937 rng(7);
  for (std::size_t n : {1u, 2u, 9u, 40u, 300u}) {
    std::vector<std::string> keys;
    std::set<std::string> unique;
    while (keys.size() < n) {
      std::string k = "/assets/" + std::to_string(rng()) + ".js";
      if (unique.insert(k).second) keys.push_back(k);
    }
    const PhfLayout layout = build_phf(keys);
    std::vector<config::PhfDisplacement> disps = layout.disps;
    std::set<std::size_t> slots;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t slot = config::phf_slot(config::phf_hash(layout.seed, keys[i]), disps, n);
      EXPECT_EQ(slot, layout.slot_of[i]);
      slots.insert(slot);
    }
    EXPECT_EQ(slots.size(), n) << n << " keys";
    EXPECT_EQ(build_phf(keys).seed, layout.seed);
  }
}

TEST(AssetBundle, InlineScriptsAreThoseWithoutSrc) {
  struct Case {
    std::string_view html;
    std::vector<std::string> scripts;
  };
  const Case cases[] = {
      {"<script type=\"module\" crossorigin src=\"/assets/index.js\"></script>", {}},
      {"<SCRIPT SRC='/a.js'></SCRIPT><script>let a = 1;</script>", {"let a = 1;"}},
      {"<script data-src=\"x\">go()</script>", {"go()"}},
      {"<style>b{}</style><script>\n1\n</script><script>2</script>", {"\n1\n", "2"}},
      {"<html><body></body></html>", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;

  EXPECT_EQ(sha256_digest(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name)
      : path(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

int run_generator(const fs::path& in, const fs::path& out) {
  const std::string cmd = std::string("'") + KELVO_ASSET_GEN + "' '" + in.string() + "' '" +
                          out.string() + "'";
  return std::system(cmd.c_str());
}

TEST(AssetGenerator, SameFilesGiveByteIdenticalTablesWhateverTheirCreationOrder) {
  TempDir tmp("kelvo-assetgen");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"index.html", "<script>boot()</script><script src=\"/assets/a.js\"></script>"},
      {"overlay.html", "<p>o</p>"},
      {"assets/a.js", "export const a = 1;\n"},
      {"assets/b.js", "export const b = 2;\n"},
      {"assets/a.css", "p{}"},
      {"logo.svg", "<svg/>"}};
  for (std::size_t i = 0; i < files.size(); ++i) write(tmp.path / "one" / files[i].first, files[i].second);
  for (std::size_t i = files.size(); i-- > 0;) write(tmp.path / "two" / files[i].first, files[i].second);

  ASSERT_EQ(run_generator(tmp.path / "one", tmp.path / "one.cpp"), 0);
  ASSERT_EQ(run_generator(tmp.path / "two", tmp.path / "two.cpp"), 0);
  const std::string one = read_bytes(tmp.path / "one.cpp");
  EXPECT_FALSE(one.empty());
  EXPECT_EQ(one, read_bytes(tmp.path / "two.cpp"));

  // The inline script of index.html is digested for that page alone.
  const Bundle bundle = collect_bundle(tmp.path / "one");
  ASSERT_EQ(bundle.pages.size(), 2u);
  EXPECT_EQ(bundle.pages[0].key, "/index.html");
  EXPECT_EQ(bundle.pages[0].digests, std::vector<std::string>{sha256_digest("boot()")});
  EXPECT_TRUE(bundle.pages[1].digests.empty());
  EXPECT_EQ(bundle.global_digests,
            (std::vector<std::string>{sha256_digest("export const a = 1;\n"),
                                      sha256_digest("export const b = 2;\n")}));
}

TEST(AssetGenerator, RebuildingFromTheWebBuildGivesTheCompiledTable) {
  TempDir tmp("kelvo-assetgen-real");
  ASSERT_EQ(run_generator(KELVO_WEB_DIST_DIR, tmp.path / "a.cpp"), 0);
  ASSERT_EQ(run_generator(KELVO_WEB_DIST_DIR, tmp.path / "b.cpp"), 0);
  const std::string a = read_bytes(tmp.path / "a.cpp");
  EXPECT_EQ(a, read_bytes(tmp.path / "b.cpp"));
  EXPECT_EQ(a, read_bytes(KELVO_ASSETS_CPP));
}

TEST(AssetGenerator, ASecondWebBuildGivesTheSameTable) {
  TempDir tmp("kelvo-webbuild");
  const std::string cmd = std::string("cd '") + KELVO_WEB_SRC_DIR + "' && '" + KELVO_NPM +
                          "' run --silent build -- --outDir '" + (tmp.path / "dist").string() +
                          "' --emptyOutDir --logLevel error";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  ASSERT_EQ(run_generator(tmp.path / "dist", tmp.path / "again.cpp"), 0);
  EXPECT_EQ(read_bytes(tmp.path / "again.cpp"), read_bytes(KELVO_ASSETS_CPP));
}

TEST(AssetGenerator, FailsOnAMissingOrEmptyFolder) {
  TempDir tmp("kelvo-assetgen-bad");
  fs::create_directories(tmp.path / "empty");
  EXPECT_NE(run_generator(tmp.path / "missing", tmp.path / "x.cpp"), 0);
  EXPECT_NE(run_generator(tmp.path / "empty", tmp.path / "y.cpp"), 0);
  EXPECT_FALSE(fs::exists(tmp.path / "x.cpp"));
  EXPECT_FALSE(fs::exists(tmp.path / "y.cpp"));
}

}  // namespace
}  // namespace kelvo::tools
