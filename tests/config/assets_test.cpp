/*
 * Checks the compiled-in asset table against the web build on disk. It covers which keys the table
 * holds, whether each stored stream decodes to the built file, how exact lookups and request paths
 * resolve, and which policy header each served file carries. Most tests call get_asset,
 * list_assets, serve and script_digests_for on EMBEDDED_ASSETS and compare the result with
 * built(), which reads the same path from the build output. DamagedTable copies the real table and
 * breaks one row's bytes, so the tests can see how a broken page falls back to the main page or
 * fails. A default-constructed table serves nothing at all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "config/app_context.h"
#include "config/embedded_assets.h"
#include "test_files.h"
#include "asset_bundle.h"

namespace kelvo::config {
namespace {

using namespace std::literals;
using test::as_text;
using test::built;

// Keys of the nine built files. The test turns them into a set, so order here does not matter, but
// a key missing or added on either side fails.
const std::vector<std::string> kExpectedKeys = {
    "/assets/index.css", "/assets/index.js",  "/assets/overlay.css",
    "/assets/overlay.js", "/assets/shared.css", "/assets/shared.js",
    "/index.html",        "/logo.svg",          "/overlay.html"};

TEST(EmbeddedAssets, HoldsTheNineBuiltFilesAndEachDecodesToTheBuiltBytes) {
  std::set<std::string> keys;
  for (const auto& [key, data] : list_assets(EMBEDDED_ASSETS)) {
    keys.insert(std::string(key));
    const auto plain = get_asset(EMBEDDED_ASSETS, key);
    ASSERT_TRUE(plain.has_value()) << key;
    // built() reads the same path from the web build output, so the decoded row is compared with
    // the file it was made from.
    EXPECT_EQ(as_text(*plain), built(std::string(key))) << key;
    // The stored bytes must be shorter than the decoded text, which shows that every row is really
    // compressed and not stored as is.
    EXPECT_LT(data.size(), plain->size()) << key;
  }
  EXPECT_EQ(keys, std::set<std::string>(kExpectedKeys.begin(), kExpectedKeys.end()));

  std::set<std::string> on_disk;
  // Turns each regular file under the build folder into a table key: a leading slash plus the path
  // relative to the folder, with forward slashes. For example, <dir>/assets/index.js gives
  // /assets/index.js. Directories are skipped.
  for (const auto& e : std::filesystem::recursive_directory_iterator(KELVO_WEB_DIST_DIR)) {
    if (e.is_regular_file())
      on_disk.insert("/" + std::filesystem::relative(e.path(), KELVO_WEB_DIST_DIR).generic_string());
  }
  // Table and folder must match both ways, so a file left out of the table fails, and so does a
  // row with no file behind it.
  EXPECT_EQ(keys, on_disk);
}

TEST(EmbeddedAssets, PagesReferenceOnlyFilesOfTheTable) {
  // The shells name their scripts and style sheets by exact path.
  const std::string index = built("/index.html");
  const std::string overlay = built("/overlay.html");
  // Each reference is searched with its quotes, so a longer path that merely contains the name
  // does not count.
  for (const char* ref : {"\"/assets/index.js\"", "\"/assets/shared.js\"", "\"/assets/shared.css\"",
                          "\"/assets/index.css\""})
    EXPECT_NE(index.find(ref), std::string::npos) << ref;
  for (const char* ref : {"\"/assets/overlay.js\"", "\"/assets/shared.js\"",
                          "\"/assets/shared.css\"", "\"/assets/overlay.css\""})
    EXPECT_NE(overlay.find(ref), std::string::npos) << ref;
  // The logo is in the table, but neither page may refer to it.
  EXPECT_EQ(index.find("logo.svg"), std::string::npos);
  EXPECT_EQ(overlay.find("logo.svg"), std::string::npos);
}

TEST(EmbeddedAssets, PageShellsLoadTheirFilesInOrder) {
  // in_order parts must appear in this order, each after the end of the previous match. absent
  // parts must not appear anywhere. An empty inline_style list skips the style check.
  struct Case {
    std::string key;
    std::vector<std::string> in_order;
    std::vector<std::string> absent;
    std::vector<std::string> inline_style;  // declarations of its one style element
  };
  const Case cases[] = {
      {"/index.html",
       {"<html lang=\"fr\" data-theme=\"dark\">", "<meta charset=\"UTF-8\"",
        "<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\"",
        "content=\"width=device-width, initial-scale=1.0\"",
        "content=\"Kelvo \u2014 AI-powered text transformation tool\"", "<title>Kelvo</title>",
        "<script type=\"module\" crossorigin src=\"/assets/index.js\"></script>",
        "<link rel=\"modulepreload\" crossorigin href=\"/assets/shared.js\">",
        "<link rel=\"stylesheet\" crossorigin href=\"/assets/shared.css\">",
        "<link rel=\"stylesheet\" crossorigin href=\"/assets/index.css\">",
        "<body>\n    <div id=\"app\"></div>\n  </body>"},
       {"<style", "<script>"},
       {}},
      {"/overlay.html",
       {"<html lang=\"en\" data-theme=\"dark\">", "<meta charset=\"UTF-8\"",
        "content=\"width=device-width, initial-scale=1.0\"", "<title>Kelvo Overlay</title>",
        "<style>", "</style>",
        "<script type=\"module\" crossorigin src=\"/assets/overlay.js\"></script>",
        "<link rel=\"modulepreload\" crossorigin href=\"/assets/shared.js\">",
        "<link rel=\"stylesheet\" crossorigin href=\"/assets/shared.css\">",
        "<link rel=\"stylesheet\" crossorigin href=\"/assets/overlay.css\">",
        "<body>\n    <div id=\"app\"></div>\n  </body>"},
       {"rel=\"icon\"", "name=\"description\"", "<script>", "nonce"},
       // Transparent and unscrolled, with nothing around the mount element.
       {"background: transparent", "margin: 0;", "padding: 0;", "overflow: hidden;",
        "height: 100vh;", "width: 100vw;", "#app {", "width: 100%;", "height: 100%;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string page = built(c.key);
    // at moves past each match, so a part found only before an earlier part counts as missing. For
    // example, swapping the two stylesheet links fails.
    std::size_t at = 0;
    for (const std::string& part : c.in_order) {
      const std::size_t found = page.find(part, at);
      ASSERT_NE(found, std::string::npos) << part;
      at = found + part.size();
    }
    for (const std::string& part : c.absent) EXPECT_EQ(page.find(part), std::string::npos) << part;
    const std::size_t open = page.find("<style>");
    // The index page has no inline style (its absent list forbids <style), so its checks end here.
    if (c.inline_style.empty()) continue;
    // Searching from open + 1 skips the element already found, so any further <style means a
    // second style element.
    ASSERT_EQ(page.find("<style", open + 1), std::string::npos) << "one style element";
    // Cuts from <style> up to the first </style>, so declarations elsewhere in the page cannot
    // satisfy the check.
    const std::string style = page.substr(open, page.find("</style>") - open);
    for (const std::string& decl : c.inline_style) EXPECT_NE(style.find(decl), std::string::npos) << decl;
  }
}

TEST(EmbeddedAssets, LookupIsExact) {
  struct Case {
    std::string_view key;
    bool found;
  };
  // Only the exact byte string matches. Case changes, a missing leading slash, a trailing slash or
  // space, a doubled slash and folder names all miss. So does an embedded NUL, which the sv
  // literal keeps, giving 12 bytes. /favicon.ico is linked by the index page but is not in the
  // table.
  const Case cases[] = {
      {"/index.html", true},   {"/overlay.html", true},  {"/assets/shared.js", true},
      {"/logo.svg", true},     {"/INDEX.html", false},   {"/Index.html", false},
      {"/index.HTML", false},  {"index.html", false},    {"/index.htm", false},
      {"/index.html/", false}, {"/index.html ", false},  {"", false},
      {"/", false},            {"/assets", false},       {"/assets/", false},
      {"//index.html", false}, {"/index.html\0"sv, false}, {"/favicon.ico", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_asset(EMBEDDED_ASSETS, c.key).has_value(), c.found) << '"' << c.key << '"';
  }
}

TEST(EmbeddedAssets, GlobalDigestsAreTheScriptsInPathOrder) {
  const std::vector<std::string> scripts = {"/assets/index.js", "/assets/overlay.js",
                                            "/assets/shared.js"};
  // One digest per JavaScript file, in path order. Style sheets and pages get none.
  ASSERT_EQ(EMBEDDED_ASSETS.global_digests.size(), scripts.size());
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const ScriptDigest& d = EMBEDDED_ASSETS.global_digests[i];
    EXPECT_EQ(d.kind, DigestKind::Script);
    // 53 characters are a quote, sha256-, the 44-character base64 of a 32-byte hash ending in =,
    // and a closing quote: 1 + 7 + 44 + 1.
    EXPECT_EQ(d.value.size(), 53u);
    EXPECT_TRUE(d.value.starts_with("'sha256-") && d.value.ends_with("='"));
    EXPECT_EQ(std::string(d.value), tools::sha256_digest(built(scripts[i]))) << scripts[i];
  }
  // Neither page has an inline script: a page's list is just the global one.
  for (std::string_view page : {"/index.html", "/overlay.html", "/logo.svg", "/nothing"}) {
    // Every path, even one not in the table, gets the three global digests in the same order,
    // because the pages add none of their own.
    const auto digests = script_digests_for(EMBEDDED_ASSETS, page);
    ASSERT_EQ(digests.size(), 3u) << page;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(digests[i].value, EMBEDDED_ASSETS.global_digests[i].value);
  }
  // Both pages still have an entry in page_digests, although it adds nothing to their lists.
  EXPECT_NE(EMBEDDED_ASSETS.page_digests.find("/index.html"), nullptr);
  EXPECT_NE(EMBEDDED_ASSETS.page_digests.find("/overlay.html"), nullptr);
}

TEST(Serve, RequestPathsEndAtTheRightFile) {
  struct Case {
    std::string_view request;
    std::string_view key;
    std::string_view mime;
  };
  // Empty and root requests go to the main page, and extensionless page names gain .html. Percent
  // escapes are decoded before lookup (%2F becomes a slash), and a bad escape such as %zz falls
  // back. After decoding, the same exact-match rules as get_asset apply.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/overlay", "/overlay.html", "text/html"},
      {"/overlay.html", "/overlay.html", "text/html"},
      {"/assets/index.js", "/assets/index.js", "text/javascript"},
      {"/assets/shared.js", "/assets/shared.js", "text/javascript"},
      {"/assets/overlay.css", "/assets/overlay.css", "text/css"},
      {"/logo.svg", "/logo.svg", "image/svg+xml"},
      {"/assets%2Fshared.js", "/assets/shared.js", "text/javascript"},
      {"/%6Fverlay", "/overlay.html", "text/html"},
      // Missing paths, case differences and folders fall back to the main page.
      {"/favicon.ico", "/index.html", "text/html"},
      {"/assets", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"/Overlay", "/index.html", "text/html"},
      {"/OVERLAY.HTML", "/index.html", "text/html"},
      {"/assets/Shared.js", "/index.html", "text/html"},
      {"/no/such/file.js", "/index.html", "text/html"},
      {"/%zz", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    const auto served = serve(EMBEDDED_ASSETS, CONTENT_SECURITY_POLICY, c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->mime_type, c.mime) << c.request;
    // The body is compared with the built file, so serve hands out decompressed bytes.
    EXPECT_EQ(as_text(served->body), built(std::string(c.key))) << c.request;
  }
}

TEST(Serve, EveryFileCarriesThePolicyWithTheScriptRule) {
  // Built the way page_policy builds it: the base policy, then script-src 'self' followed by each
  // global digest, then a semicolon.
  std::string expected = std::string(CONTENT_SECURITY_POLICY) + " script-src 'self'";
  for (const ScriptDigest& d : EMBEDDED_ASSETS.global_digests) expected += " " + std::string(d.value);
  expected += ";";
  // Pages, a fallback path, a script, a style sheet and an image all get this same header, so the
  // policy does not depend on the file type.
  for (std::string_view path : {"/", "/overlay", "/favicon.ico", "/assets/index.js",
                                "/assets/shared.css", "/logo.svg"}) {
    const auto served = serve(EMBEDDED_ASSETS, CONTENT_SECURITY_POLICY, path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->content_security_policy, expected) << path;
  }
}

TEST(Serve, DigestsOfPageAndGlobalListInOrder) {
  const ScriptDigest globals[] = {{DigestKind::Script, "'sha256-A'"},
                                  {DigestKind::Script, "'sha256-B'"}};
  EXPECT_EQ(page_policy("default-src 'self';", globals),
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B';");
  // With no digests the added rule is just script-src 'self'.
  EXPECT_EQ(page_policy("default-src 'self';", {}), "default-src 'self'; script-src 'self';");
}

// A table whose rows point at damaged streams, same keys and layout as the real one.
struct DamagedTable {
  // Copy of the real rows. Only the victim row's data is redirected.
  std::vector<AssetEntry> rows;
  // Damaged copies of the victim's bytes, owned here.
  std::vector<std::vector<std::uint8_t>> storage;
  // The table handed to get_asset and serve.
  EmbeddedAssets assets;

  template <class Damage>
  DamagedTable(std::string_view victim, Damage damage) {
    rows.assign(EMBEDDED_ASSETS.rows.rows.begin(), EMBEDDED_ASSETS.rows.rows.end());
    // Reserving one buffer per row means emplace_back never reallocates, so buffers already handed
    // to rows keep their addresses.
    storage.reserve(rows.size());
    for (AssetEntry& r : rows) {
      if (r.key != victim) continue;
      storage.emplace_back(r.data.begin(), r.data.end());
      // The damage runs on the copy, so the compiled table's bytes are not changed.
      damage(storage.back());
      r.data = storage.back();
    }
    // Copying the whole table first keeps its digests and other fields; only the row list is then
    // swapped for the damaged one.
    assets = EMBEDDED_ASSETS;
    assets.rows.rows = rows;
  }
};

TEST(Serve, DamagedStreamCountsAsMissing) {
  using Bytes = std::vector<std::uint8_t>;
  // Four ways a stream can break: half its bytes cut off, one extra zero byte at the end, no bytes
  // at all, and every byte set to 0xff. Each must make the row read as absent, never as wrong
  // text.
  const std::pair<const char*, void (*)(Bytes&)> damages[] = {
      {"truncated", [](Bytes& b) { b.resize(b.size() / 2); }},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }},
      {"empty", [](Bytes& b) { b.clear(); }},
      {"garbage", [](Bytes& b) { std::fill(b.begin(), b.end(), std::uint8_t{0xff}); }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    DamagedTable overlay_bad("/overlay.html", damage);
    EXPECT_FALSE(get_asset(overlay_bad.assets, "/overlay.html"));
    // A broken overlay falls back to the main page like any missing path.
    const auto served = serve(overlay_bad.assets, CONTENT_SECURITY_POLICY, "/overlay");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, "/index.html");

    DamagedTable index_bad("/index.html", damage);
    // With the main page broken there is nothing to fall back to, so the root and a missing path
    // both give no result. The intact overlay is still served.
    EXPECT_FALSE(serve(index_bad.assets, CONTENT_SECURITY_POLICY, "/"));
    EXPECT_FALSE(serve(index_bad.assets, CONTENT_SECURITY_POLICY, "/favicon.ico"));
    EXPECT_TRUE(serve(index_bad.assets, CONTENT_SECURITY_POLICY, "/overlay"));
  }
}

TEST(Serve, EmptyTableServesNothing) {
  // A value-initialised table has no rows, so even the root path has no fallback.
  const EmbeddedAssets empty{};
  EXPECT_FALSE(serve(empty, CONTENT_SECURITY_POLICY, "/"));
  EXPECT_FALSE(get_asset(empty, "/index.html"));
  EXPECT_TRUE(list_assets(empty).empty());
}

}  // namespace
}  // namespace kelvo::config
