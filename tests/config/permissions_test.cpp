/*
 * Tests the page permission table: how the capability granted to the app's windows resolves
 * against the permission manifests, how is_allowed answers single calls, and how refusals are
 * worded. table() resolves page_capability() once, and the first two tests share it. The later
 * tests call permission_manifests() and resolve_permissions themselves, with edited or hand-built
 * inputs. The pinned counts (100 granted keys, 14 manifests, 174 operations per side) must change
 * whenever a manifest or the capability does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "config/permissions.h"

namespace kelvo::config {
namespace {

const PagePermissions& table() {
  // Resolved on first use and kept for the whole process. A failed resolution is reported through
  // EXPECT_TRUE with its error text and leaves an empty table, so later checks fail instead of
  // dereferencing an empty result.
  static const PagePermissions t = [] {
    std::string error;
    const auto m = permission_manifests();
    auto p = resolve_permissions(page_capability(), m, &error);
    EXPECT_TRUE(p) << error;
    return p ? *p : PagePermissions{};
  }();
  return t;
}

TEST(PagePermissions, CallsAreAllowedOrRefusedExactly) {
  constexpr bool kLocal = true, kRemote = false;
  struct Case {
    std::string_view label;
    bool local;
    std::string_view key;
    bool allowed;
  };
  // A call is granted only when the page is local and both the window label and the area:operation
  // key match exactly. Neither side gets case folding, prefix or wildcard matching.
  const Case cases[] = {
      // What the pages call.
      {"main", kLocal, "window:hide", true},
      {"overlay", kLocal, "window:center", true},
      {"overlay", kLocal, "window:set_size", true},
      {"main", kLocal, "event:listen", true},
      {"overlay", kLocal, "event:unlisten", true},
      {"overlay", kLocal, "event:emit", true},
      {"main", kLocal, "event:emit_to", true},
      {"main", kLocal, "autostart:enable", true},
      {"main", kLocal, "autostart:disable", true},
      {"main", kLocal, "autostart:is_enabled", true},
      // Granted to both windows alike.
      {"overlay", kLocal, "window:hide", true},
      {"main", kLocal, "window:show", true},
      {"main", kLocal, "window:set_focus", true},
      {"main", kLocal, "window:set_size", true},
      {"overlay", kLocal, "global_shortcut:register", true},
      {"main", kLocal, "global_shortcut:unregister", true},
      {"overlay", kLocal, "clipboard:read_text", true},
      {"main", kLocal, "clipboard:write_text", true},
      {"main", kLocal, "window:is_visible", true},
      {"overlay", kLocal, "window:internal_toggle_maximize", true},
      {"main", kLocal, "app:version", true},
      {"main", kLocal, "webview:webview_size", true},
      {"main", kLocal, "resources:close", true},
      // Present and not granted.
      {"overlay", kLocal, "window:set_always_on_top", false},
      {"main", kLocal, "window:close", false},
      {"main", kLocal, "window:minimize", false},
      {"main", kLocal, "window:create", false},
      {"main", kLocal, "log:log", false},
      {"main", kLocal, "clipboard:write_image", false},
      {"main", kLocal, "clipboard:write_html", false},
      {"main", kLocal, "clipboard:clear", false},
      {"main", kLocal, "global_shortcut:is_registered", false},
      {"main", kLocal, "global_shortcut:unregister_all", false},
      {"main", kLocal, "webview:create_webview", false},
      {"main", kLocal, "app:default_window_icon", false},
      // Not offered by any area.
      {"main", kLocal, "window:teleport", false},
      {"main", kLocal, "", false},
      // Case folding, prefixes and wildcards of the key.
      {"main", kLocal, "Window:hide", false},
      {"main", kLocal, "window:Hide", false},
      {"main", kLocal, "WINDOW:HIDE", false},
      {"main", kLocal, "window:hid", false},
      {"main", kLocal, "window:hide2", false},
      {"main", kLocal, "window:", false},
      {"main", kLocal, "window", false},
      {"main", kLocal, "window:*", false},
      {"main", kLocal, "*", false},
      {"main", kLocal, "window:hide ", false},
      {"main", kLocal, "hide", false},
      // Case folding, prefixes and wildcards of the window label.
      {"Main", kLocal, "window:hide", false},
      {"OVERLAY", kLocal, "window:center", false},
      {"mai", kLocal, "window:hide", false},
      {"main2", kLocal, "window:hide", false},
      {"overlay-2", kLocal, "window:center", false},
      {"*", kLocal, "window:hide", false},
      {"", kLocal, "window:hide", false},
      {"settings", kLocal, "event:listen", false},
      // A remote page gets nothing of the shell.
      {"main", kRemote, "window:hide", false},
      {"overlay", kRemote, "event:listen", false},
      {"main", kRemote, "autostart:enable", false},
      // Plain names are the program's own commands: the bridge hands them to
      // its dispatcher, which holds their window rule, and the table grants none.
      {"main", kLocal, "call_ai", false},
      {"overlay", kLocal, "check_shortcut", false},
      {"main", kLocal, "hold_triggers", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed(table(), c.label, c.local, c.key), c.allowed)
        << c.label << (c.local ? " local " : " remote ") << c.key;
  }
}

TEST(PagePermissions, ResolvedTableHasTheGrantedOperations) {
  const PagePermissions& t = table();
  // 100 keys in all. The per-area counts below sum to it: 7+3+2+4+2+5+22+8+1+11+4+31 = 100.
  EXPECT_EQ(t.allowed.size(), 100u);
  EXPECT_TRUE(t.denied.empty());
  // Every grant is identical: both window labels and local origin only.
  const CommandGrant expected{{"main", "overlay"}, {}, OriginKind::Local};
  std::size_t doubled = 0;
  for (const auto& [key, grants] : t.allowed) {
    for (const CommandGrant& g : grants) EXPECT_EQ(g, expected) << key;
    // Only event keys may carry two grants, and there must be exactly four such keys. Every other
    // key has exactly one.
    if (grants.size() == 2) {
      ++doubled;
      EXPECT_TRUE(key.starts_with("event:")) << key;
    } else {
      EXPECT_EQ(grants.size(), 1u) << key;
    }
  }
  EXPECT_EQ(doubled, 4u);

  std::map<std::string, int> per_area;
  // The area is the text before the first colon, so window:hide counts towards window.
  for (const auto& [key, grants] : t.allowed) ++per_area[key.substr(0, key.find(':'))];
  const std::map<std::string, int> expected_areas = {
      {"app", 7},   {"autostart", 3}, {"clipboard", 2}, {"event", 4},   {"global_shortcut", 2},
      {"image", 5}, {"menu", 22},     {"path", 8},      {"resources", 1}, {"tray", 11},
      {"webview", 4}, {"window", 31}};
  EXPECT_EQ(per_area, expected_areas);
}

TEST(PagePermissions, ManifestsListEveryOperationOnceAllowedAndOnceDenied) {
  const auto manifests = permission_manifests();
  ASSERT_EQ(manifests.size(), 14u);
  // core offers no operations of its own, yet its default set has nine members. A 0 in the second
  // place means the default set is absent or empty.
  const std::map<std::string, std::pair<int, int>> expected = {
      // area: operations, members of the default set
      {"autostart", {3, 3}}, {"clipboard", {6, 0}}, {"core", {0, 9}},    {"app", {14, 7}},
      {"event", {4, 4}},     {"image", {5, 5}},     {"menu", {22, 22}},  {"path", {8, 8}},
      {"resources", {1, 1}}, {"tray", {11, 11}},    {"webview", {18, 4}}, {"window", {76, 26}},
      {"global_shortcut", {5, 0}}, {"log", {1, 1}}};
  int allows = 0, denies = 0;
  for (const PermissionManifest& m : manifests) {
    SCOPED_TRACE(m.area);
    ASSERT_TRUE(expected.count(m.area));
    std::set<std::string> ids, allowed_ops, denied_ops;
    for (const Permission& p : m.permissions) {
      EXPECT_TRUE(ids.insert(p.identifier).second) << p.identifier;
      // Identifiers use hyphens where operations use underscores. For example, operation set_size
      // must have allow-set-size or deny-set-size.
      std::string kebab = p.operation;
      std::replace(kebab.begin(), kebab.end(), '_', '-');
      EXPECT_EQ(p.identifier, (p.allow ? "allow-" : "deny-") + kebab);
      (p.allow ? allowed_ops : denied_ops).insert(p.operation);
      (p.allow ? allows : denies)++;
    }
    // Each operation appears once as allow and once as deny, so the two sets are equal.
    EXPECT_EQ(allowed_ops, denied_ops);
    EXPECT_EQ(static_cast<int>(allowed_ops.size()), expected.at(m.area).first);
    const int members = m.default_set ? static_cast<int>(m.default_set->permissions.size()) : 0;
    EXPECT_EQ(members, expected.at(m.area).second);
    if (m.default_set) {
      EXPECT_EQ(m.default_set->identifier, "default");
    }
  }
  // 174 is the sum of the operation counts above, once for each side.
  EXPECT_EQ(allows, 174);
  EXPECT_EQ(denies, 174);
}

TEST(PagePermissions, BadCapabilitiesDoNotResolve) {
  const auto manifests = permission_manifests();
  struct Case {
    const char* name;
    void (*edit)(Capability&);
  };
  // Each case applies one edit to a fresh copy. Labels must be plain names, at least one window
  // must be listed, and each permission reference needs a known area and identifier in
  // area:identifier form.
  const Case cases[] = {
      {"wildcard label", [](Capability& c) { c.windows = {"*"}; }},
      {"glob label", [](Capability& c) { c.windows = {"main", "over*"}; }},
      {"empty label", [](Capability& c) { c.windows = {""}; }},
      {"no window", [](Capability& c) { c.windows.clear(); }},
      {"unknown area", [](Capability& c) { c.permissions.push_back("files:allow-read"); }},
      {"unknown permission", [](Capability& c) { c.permissions.push_back("window:allow-fly"); }},
      {"no area", [](Capability& c) { c.permissions.push_back("allow-hide"); }},
  };
  for (const Case& c : cases) {
    Capability cap = page_capability();
    c.edit(cap);
    std::string error;
    // A failure must also leave an explanation in error.
    EXPECT_FALSE(resolve_permissions(cap, manifests, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(PagePermissions, SetsThatIncludeEachOtherResolveOnce) {
  std::vector<PermissionManifest> m(2);
  m[0].area = "a";
  m[0].permissions = {{"allow-x", "x", true}};
  // Each default set includes the other's, forming a loop that resolution must still finish.
  m[0].default_set = PermissionSet{"default", {"allow-x", "b:default"}};
  m[1].area = "b";
  m[1].permissions = {{"allow-y", "y", true}};
  m[1].default_set = PermissionSet{"default", {"allow-y", "a:default"}};
  Capability cap{"c", "", {"main"}, true, {"a:default"}};
  std::string error;
  const auto t = resolve_permissions(cap, m, &error);
  ASSERT_TRUE(t) << error;
  // Keys take the form area:operation, and each operation gets a single grant although the loop
  // reaches it twice.
  EXPECT_EQ(t->allowed.size(), 2u);
  EXPECT_EQ(t->allowed.at("a:x").size(), 1u);
  EXPECT_EQ(t->allowed.at("b:y").size(), 1u);
}

TEST(PagePermissions, RefusalNamesTheCommand) {
  const auto manifests = permission_manifests();
  // An operation present in the manifests gets "not allowed". One that no area offers, including a
  // plain name with no area, gets "not found".
  EXPECT_EQ(refusal_text(manifests, "window:close"), "Command window:close not allowed");
  EXPECT_EQ(refusal_text(manifests, "log:log"), "Command log:log not allowed");
  EXPECT_EQ(refusal_text(manifests, "window:teleport"), "Command window:teleport not found");
  EXPECT_EQ(refusal_text(manifests, "teleport"), "Command teleport not found");
}

}  // namespace
}  // namespace kelvo::config
