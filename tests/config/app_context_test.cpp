/*
 * Checks the compiled-in application record: the exact base content security policy, the script
 * rule that served pages add to it, identity and package fields, the two window definitions and
 * that their pages are served, the generated default icon, the startup thread body, and the
 * version and dev server parsers. Every test except the thread-body one builds the record from
 * EMBEDDED_ASSETS through build_app_context.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include "config/app_context.h"
#include "config/embedded_assets.h"
#include "config/window_icon.h"

namespace kelvo::config {
namespace {

TEST(ContentSecurityPolicy, IsExactlyTheFiveDirectives) {
  EXPECT_EQ(CONTENT_SECURITY_POLICY,
            "default-src 'self'; img-src 'self' data:; "
            "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
            "font-src 'self' https://fonts.gstatic.com; connect-src 'self' ipc:;");
  // The exact length catches stray whitespace, and the base policy must carry no script rule of
  // its own.
  EXPECT_EQ(CONTENT_SECURITY_POLICY.size(), 172u);
  EXPECT_EQ(CONTENT_SECURITY_POLICY.find("script-src"), std::string_view::npos);
}

TEST(ContentSecurityPolicy, ServedPagesGetTheScriptRuleWithTheDigestsInPathOrder) {
  const AppContextResult r = build_app_context(EMBEDDED_ASSETS);
  ASSERT_TRUE(r) << r.error;
  for (std::string_view path : {"/", "/overlay"}) {
    const auto served = serve(*r.context, path);
    ASSERT_TRUE(served);
    const std::string& policy = served->content_security_policy;
    ASSERT_TRUE(policy.starts_with(std::string(CONTENT_SECURITY_POLICY) + " script-src 'self' "))
        << policy;
    // Skips the space after the base policy's final ';', leaving "script-src 'self' <d0> <d1>
    // <d2>;".
    std::string rule = policy.substr(CONTENT_SECURITY_POLICY.size() + 1);
    ASSERT_TRUE(rule.ends_with(";"));
    rule.pop_back();
    // index.js, overlay.js, shared.js: three 53-character digests after 'self'.
    const std::string_view digests = std::string_view(rule).substr(std::string_view("script-src 'self' ").size());
    // Three 53-character digests with one space between each: 3 × 53 + 2 = 161 characters.
    ASSERT_EQ(digests.size(), 3 * 53 + 2) << digests;
    for (std::size_t i = 0; i < 3; ++i) {
      // Digest i starts at i × 54 (53 characters plus a space), e.g. the second at 54, and the
      // order must match global_digests.
      EXPECT_EQ(digests.substr(i * 54, 53), EMBEDDED_ASSETS.global_digests[i].value);
    }
  }
}

TEST(AppContext, IdentityAndPackage) {
  const AppContextResult r = build_app_context(EMBEDDED_ASSETS);
  ASSERT_TRUE(r) << r.error;
  const AppContext& c = *r.context;
  EXPECT_EQ(c.config.product_name, "Kelvo");
  EXPECT_EQ(c.config.version, "0.1.0");
  EXPECT_EQ(c.config.identifier, "com.kelvo.app");
  EXPECT_FALSE(c.config.main_binary_name);
  EXPECT_EQ(c.package.name, "Kelvo");
  EXPECT_EQ(c.package.version.major, 0u);
  EXPECT_EQ(c.package.version.minor, 1u);
  EXPECT_EQ(c.package.version.patch, 0u);
  EXPECT_TRUE(c.package.version.pre.empty());
  EXPECT_TRUE(c.package.version.build.empty());
  EXPECT_EQ(c.package.description, "AI-powered text transformation tool");
  EXPECT_EQ(c.package.build_unit_name, "kelvo");
  EXPECT_EQ(c.config.build.dev_server.port, 5173);
  EXPECT_EQ(c.config.build.dev_server.path, "/");
  EXPECT_EQ(c.config.build.frontend_dist, "../dist");
  EXPECT_EQ(c.config.security.csp, CONTENT_SECURITY_POLICY);
  EXPECT_FALSE(c.config.security.freeze_prototype);
  EXPECT_FALSE(c.config.security.global_bridge_object);
  EXPECT_FALSE(c.config.security.asset_protocol_enabled);
  EXPECT_TRUE(c.config.security.capabilities.empty());
  EXPECT_EQ(c.config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  // Equal data pointers show the record refers to the embedded row table itself rather than a
  // copy.
  EXPECT_EQ(c.assets.rows.rows.data(), EMBEDDED_ASSETS.rows.rows.data());
  // The overlay window may use window:center but not window:close.
  EXPECT_TRUE(c.allows("overlay", true, "window:center"));
  EXPECT_FALSE(c.allows("overlay", true, "window:close"));
}

TEST(AppContext, TheTwoWindows) {
  const AppContextResult r = build_app_context(EMBEDDED_ASSETS);
  ASSERT_TRUE(r) << r.error;
  const auto& windows = r.context->config.windows;
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].label, "main");
  EXPECT_EQ(windows[1].label, "overlay");

  const WindowDefinition& m = *r.context->window("main");
  EXPECT_EQ(m.url, "index.html");
  EXPECT_EQ(m.title, "Kelvo");
  EXPECT_EQ(m.width, 600);
  EXPECT_EQ(m.height, 500);
  EXPECT_TRUE(m.center);
  EXPECT_FALSE(m.visible);
  EXPECT_TRUE(m.decorations);
  EXPECT_FALSE(m.transparent);
  EXPECT_TRUE(m.shadow);
  EXPECT_FALSE(m.always_on_top);
  EXPECT_TRUE(m.skip_taskbar);
  EXPECT_TRUE(m.resizable);
  EXPECT_FALSE(m.minimizable);
  EXPECT_TRUE(m.maximizable);
  EXPECT_TRUE(m.closable);

  const WindowDefinition& o = *r.context->window("overlay");
  EXPECT_EQ(o.url, "/overlay.html");
  EXPECT_EQ(o.title, "");
  EXPECT_EQ(o.width, 420);
  EXPECT_EQ(o.height, 520);
  EXPECT_TRUE(o.center);
  EXPECT_FALSE(o.visible);
  EXPECT_FALSE(o.decorations);
  EXPECT_TRUE(o.transparent);
  EXPECT_FALSE(o.shadow);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_TRUE(o.skip_taskbar);
  EXPECT_TRUE(o.resizable);
  EXPECT_TRUE(o.minimizable);

  for (const WindowDefinition& w : windows) {
    SCOPED_TRACE(w.label);
    EXPECT_TRUE(w.create);
    // Each optional placement, size and theme field is unset on both windows.
    EXPECT_FALSE(w.x || w.y || w.min_width || w.max_width || w.theme);
    EXPECT_FALSE(w.always_on_bottom || w.maximized || w.fullscreen || w.content_protected);
    EXPECT_TRUE(w.focus && w.focusable && w.drag_drop_enabled && w.javascript_enabled);
    EXPECT_FALSE(w.zoom_hotkeys_enabled || w.incognito || w.browser_extensions_enabled ||
                 w.use_https_scheme);
    // Both page files are rows of the table.
    const auto served = serve(*r.context, w.url);
    ASSERT_TRUE(served);
    // The served key is the URL with exactly one leading slash: "index.html" gives "/index.html",
    // "/overlay.html" stays as it is.
    EXPECT_EQ(served->key, "/" + w.url.substr(w.url.front() == '/' ? 1 : 0));
  }
  // The lookup by label is case-sensitive: "Main" finds nothing.
  EXPECT_EQ(r.context->window("Main"), nullptr);
}

TEST(AppContext, DefaultWindowIconIsAWhitePlusOnTransparent) {
  const AppContextResult r = build_app_context(EMBEDDED_ASSETS);
  ASSERT_TRUE(r) << r.error;
  ASSERT_TRUE(r.context->default_window_icon);
  const WindowIcon& icon = *r.context->default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 RGBA bytes = 4096, row-major, so alpha sits at (y × 32 + x) × 4 + 3.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  // The corners and the diagonal points (8,8) and (23,23) lie off the plus and must be fully
  // transparent.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {8, 8}, {23, 23}}) {
    EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  }
  // The centre and points along both arms must be fully opaque.
  for (auto [x, y] : {std::pair{16, 16}, {15, 15}, {10, 16}, {16, 21}, {6, 16}, {16, 25}}) {
    EXPECT_EQ(alpha(x, y), 255) << x << "," << y;
  }
  int partial = 0;
  for (int i = 0; i < 32 * 32; ++i) {
    const std::uint8_t a = icon.rgba[i * 4 + 3];
    if (a > 0 && a < 255) ++partial;
    if (a > 0) {
      EXPECT_EQ(icon.rgba[i * 4], 255);
      EXPECT_EQ(icon.rgba[i * 4 + 1], 255);
      EXPECT_EQ(icon.rgba[i * 4 + 2], 255);
    }
  }
  // More than eight partly transparent pixels show the edges are smoothed, and every visible pixel
  // must be pure white.
  EXPECT_GT(partial, 8);
  // Symmetric about both axes through the centre.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // The first check mirrors left to right and the second mirrors about the diagonal; together
      // they also force top-to-bottom symmetry.
      EXPECT_EQ(alpha(x, y), alpha(31 - x, y));
      EXPECT_EQ(alpha(x, y), alpha(y, x));
    }
}

TEST(AppContext, TheStartupThreadBodyHandsBackTheRecord) {
  AppContextResult r;
  // The thread body fills the result passed by reference instead of returning one.
  app_context_thread_body(EMBEDDED_ASSETS, r);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.context->config.windows.size(), 2u);
  EXPECT_EQ(r.context->permissions.allowed.size(), 100u);
}

TEST(AppContext, CompiledInValuesParse) {
  struct VersionCase {
    std::string_view text;
    bool ok;
  };
  // Accepted: a full version with pre-release and build parts. Rejected: two or four components, a
  // leading zero, non-numeric parts, an empty pre-release after '-', and empty text.
  const VersionCase versions[] = {{"0.1.0", true},      {"1.2.3-rc.1+b5", true}, {"0.1", false},
                                  {"0.1.0.0", false},   {"01.1.0", false},       {"a.b.c", false},
                                  {"0.1.0-", false},    {"", false}};
  for (const auto& v : versions) EXPECT_EQ(parse_semantic_version(v.text).has_value(), v.ok) << v.text;
  const auto rc = parse_semantic_version("1.2.3-rc.1+b5");
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->pre, "rc.1");
  EXPECT_EQ(rc->build, "b5");

  const auto dev = parse_dev_server("http://localhost:5173/");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->host, "localhost");
  // Rejected: no scheme, an empty host, a port above 65535, and a scheme other than http.
  for (std::string_view bad : {"localhost:5173", "http://:5173/", "http://h:99999/", "ftp://h/"})
    EXPECT_FALSE(parse_dev_server(bad)) << bad;
}

}  // namespace
}  // namespace kelvo::config
