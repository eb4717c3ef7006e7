/*
 * Builds the shell's permission catalogue and the single page capability, resolves the capability
 * into grant tables, and answers the bridge's checks. `permission_manifests` makes areas whose
 * permissions each allow or deny one operation, plus optional default sets. `resolve_permissions`
 * expands each capability reference through `Resolver`, following sets across areas, into
 * `allowed` and `denied` maps keyed "area:operation"; each entry is a grant naming windows and an
 * origin kind. `is_allowed` reads those maps, with a matching denial winning, and `refusal_text`
 * uses the manifests to word the error.
 */
#include "config/permissions.h"

#include <algorithm>
#include <set>

namespace kelvo::config {

namespace {

// Identifiers use hyphens while operations keep underscores: "set_size" becomes "set-size".
std::string kebab(std::string_view op) {
  std::string out(op);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// An area whose permissions are allow-<op> and deny-<op> for each operation.
PermissionManifest area(std::string name, std::vector<std::string_view> ops,
                        std::vector<std::string_view> defaults) {
  PermissionManifest m;
  m.area = std::move(name);
  // All allow permissions come first, then all deny ones. "clipboard", with six operations, gets
  // twelve permissions, such as "allow-read-text" for the operation "read_text".
  for (std::string_view op : ops) m.permissions.push_back({"allow-" + kebab(op), std::string(op), true});
  for (std::string_view op : ops) m.permissions.push_back({"deny-" + kebab(op), std::string(op), false});
  // With no defaults the area has no default set, so a reference to "<area>:default" fails as
  // unknown; "clipboard" and "global_shortcut" are such areas.
  if (!defaults.empty()) {
    PermissionSet set{"default", {}};
    // Default sets hold only allow permissions, never deny ones.
    for (std::string_view op : defaults) set.permissions.push_back("allow-" + kebab(op));
    m.default_set = std::move(set);
  }
  return m;
}

// These read-only operations become the window default set; the operations in `kWindowChanges` are
// granted only through an explicit allow permission.
const std::vector<std::string_view> kWindowQueries = {
    "get_all_windows", "scale_factor",     "inner_position",     "outer_position",
    "inner_size",      "outer_size",       "is_fullscreen",      "is_minimized",
    "is_maximized",    "is_focused",       "is_decorated",       "is_resizable",
    "is_maximizable",  "is_minimizable",   "is_closable",        "is_visible",
    "is_enabled",      "is_always_on_top", "title",              "theme",
    "current_monitor", "primary_monitor",  "available_monitors", "monitor_from_point",
    "cursor_position",
};

const std::vector<std::string_view> kWindowChanges = {
    "show", "hide", "center", "set_focus", "set_size",
    "create", "close", "destroy", "minimize", "unminimize", "maximize", "unmaximize",
    "toggle_maximize", "set_always_on_top", "set_always_on_bottom", "set_decorations",
    "start_dragging", "start_resize_dragging", "set_position", "set_min_size", "set_max_size",
    "set_size_constraints", "set_title", "set_fullscreen", "set_simple_fullscreen",
    "set_resizable", "set_maximizable", "set_minimizable", "set_closable", "set_enabled",
    "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",
    "set_cursor_position", "set_ignore_cursor_events", "set_icon", "set_shadow", "set_effects",
    "set_progress_bar", "set_badge_count", "set_badge_label", "set_overlay_icon", "set_theme",
    "set_background_color", "set_content_protected", "set_visible_on_all_workspaces",
    "set_title_bar_style", "request_user_attention", "set_focusable",
};

}  // namespace

std::vector<PermissionManifest> permission_manifests() {
  std::vector<PermissionManifest> m;
  m.push_back(area("autostart", {"enable", "disable", "is_enabled"},
                   {"enable", "disable", "is_enabled"}));
  m.push_back(area("clipboard",
                   {"read_text", "write_text", "read_image", "write_image", "write_html", "clear"},
                   {}));

  PermissionManifest core;
  core.area = "core";
  // `core` has no permissions of its own: its default set only names other areas' default sets, so
  // "core:default" expands into all of them, and any other "core:" reference fails.
  core.default_set = PermissionSet{
      "default",
      {"app:default", "event:default", "image:default", "menu:default", "path:default",
       "resources:default", "tray:default", "webview:default", "window:default"}};
  m.push_back(std::move(core));

  const std::vector<std::string_view> app_defaults = {
      "version", "name", "shell_version", "identifier", "package_kind",
      "register_listener", "remove_listener"};
  // The operations appended below can be allowed individually but are not part of the app default
  // set.
  std::vector<std::string_view> app_ops = app_defaults;
  for (std::string_view op : {"app_show", "app_hide", "data_store_identifiers",
                              "remove_data_store", "default_window_icon", "set_app_theme",
                              "set_dock_visibility"}) {
    app_ops.push_back(op);
  }
  m.push_back(area("app", app_ops, app_defaults));

  const std::vector<std::string_view> event_ops = {"listen", "unlisten", "emit", "emit_to"};
  // Here every operation is in the default set, as for `image`, `menu`, `path`, `resources`,
  // `tray` and `log` below.
  m.push_back(area("event", event_ops, event_ops));

  const std::vector<std::string_view> image_ops = {"new", "from_bytes", "from_path", "rgba",
                                                   "size"};
  m.push_back(area("image", image_ops, image_ops));

  const std::vector<std::string_view> menu_ops = {
      "new",         "append",          "prepend",         "insert",
      "remove",      "remove_at",       "items",           "get",
      "popup",       "create_default",  "set_as_app_menu", "set_as_window_menu",
      "text",        "set_text",        "is_enabled",      "set_enabled",
      "set_accelerator", "set_as_windows_menu", "set_as_help_menu", "is_checked",
      "set_checked", "set_icon"};
  m.push_back(area("menu", menu_ops, menu_ops));

  const std::vector<std::string_view> path_ops = {"resolve_directory", "resolve", "normalize",
                                                  "join", "dirname", "extname", "basename",
                                                  "is_absolute"};
  m.push_back(area("path", path_ops, path_ops));

  m.push_back(area("resources", {"close"}, {"close"}));

  const std::vector<std::string_view> tray_ops = {
      "new",       "get_by_id", "remove_by_id", "set_icon",
      "set_menu",  "set_tooltip", "set_title",  "set_visible",
      "set_show_menu_on_left_click", "set_icon_as_template", "set_temp_dir_path"};
  m.push_back(area("tray", tray_ops, tray_ops));

  const std::vector<std::string_view> webview_defaults = {
      "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};
  std::vector<std::string_view> webview_ops = webview_defaults;
  for (std::string_view op :
       {"create_webview", "create_webview_window", "webview_close", "set_webview_size",
        "set_webview_position", "set_webview_focus", "set_webview_auto_resize",
        "set_webview_zoom", "webview_hide", "webview_show", "print", "reparent",
        "clear_all_browsing_data", "set_webview_background_color"}) {
    webview_ops.push_back(op);
  }
  m.push_back(area("webview", webview_ops, webview_defaults));

  std::vector<std::string_view> window_defaults = kWindowQueries;
  // The window default set is every query plus "internal_toggle_maximize".
  window_defaults.push_back("internal_toggle_maximize");
  std::vector<std::string_view> window_ops = window_defaults;
  window_ops.insert(window_ops.end(), kWindowChanges.begin(), kWindowChanges.end());
  m.push_back(area("window", window_ops, window_defaults));

  m.push_back(area("global_shortcut",
                   {"register", "register_all", "unregister", "unregister_all", "is_registered"},
                   {}));
  m.push_back(area("log", {"log"}, {"log"}));
  return m;
}

// Because `local` is true, every grant this capability yields has the Local origin and matches
// only local-origin requests. Window changes are listed one by one because `window:default` holds
// only queries.
Capability page_capability() {
  Capability c;
  c.identifier = "pages";
  c.description = "What the main and overlay pages may call";
  c.windows = {"main", "overlay"};
  c.local = true;
  c.permissions = {
      "core:default",
      "event:default",
      "window:allow-show",
      "window:allow-hide",
      "window:allow-center",
      "window:allow-set-focus",
      "window:allow-set-size",
      "autostart:default",
      "clipboard:allow-read-text",
      "clipboard:allow-write-text",
      "global_shortcut:allow-register",
      "global_shortcut:allow-unregister",
  };
  return c;
}

namespace {

// Window labels are plain names; anything a matcher could read as a pattern
// is refused so that matching stays exact.
bool valid_label(std::string_view s) {
  // Only the listed characters are accepted, so "*" or "?" makes a label invalid and matching
  // stays exact.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '/' || c == ':';
  });
}

const PermissionManifest* find_area(std::span<const PermissionManifest> manifests,
                                    std::string_view area) {
  for (const PermissionManifest& m : manifests) {
    // The first area with that name wins.
    if (m.area == area) return &m;
  }
  return nullptr;
}

struct Resolver {
  std::span<const PermissionManifest> manifests;
  std::string* error;

  bool fail(std::string text) {
    // The error pointer may be null; the failure is still returned as `false`.
    if (error) *error = std::move(text);
    return false;
  }

  // Collects the permissions a reference stands for; `seen` guards against
  // sets that include each other.
  bool expand(std::string_view ref, std::string_view from_area,
              std::vector<std::pair<std::string, const Permission*>>& out,
              std::set<std::string>& seen) {
    // An unqualified member resolves in `from_area`, the area of the set that names it:
    // "allow-hide" inside the window default set means "window:allow-hide".
    std::string_view area_name = from_area;
    std::string_view id = ref;
    if (const std::size_t colon = ref.find(':'); colon != std::string_view::npos) {
      area_name = ref.substr(0, colon);
      id = ref.substr(colon + 1);
    }
    const PermissionManifest* m = find_area(manifests, area_name);
    // A bare "window:", which has an empty identifier, fails here too.
    if (m == nullptr || id.empty()) return fail("unknown permission " + std::string(ref));
    const std::string full = m->area + ":" + std::string(id);
    // Keys are normalised to "area:id", so a permission or set reached a second time, or a cycle
    // of sets, adds nothing and counts as success.
    if (!seen.insert(full).second) return true;

    // Permissions are searched before sets, so a set whose identifier matches a permission's
    // identifier is never reached.
    for (const Permission& p : m->permissions) {
      if (p.identifier == id) {
        out.emplace_back(m->area, &p);
        return true;
      }
    }
    const PermissionSet* set = nullptr;
    if (id == "default" && m->default_set) set = &*m->default_set;
    // A named set called "default" in `sets` overrides `default_set`, because the loop runs after
    // it.
    for (const PermissionSet& s : m->sets) {
      if (s.identifier == id) set = &s;
    }
    if (set == nullptr) return fail("unknown permission " + std::string(ref));
    for (const std::string& member : set->permissions) {
      // The first member that fails aborts the whole reference.
      if (!expand(member, m->area, out, seen)) return false;
    }
    return true;
  }
};

}  // namespace

std::optional<PagePermissions> resolve_permissions(const Capability& capability,
                                                   std::span<const PermissionManifest> manifests,
                                                   std::string* error) {
  if (capability.windows.empty()) {
    if (error) *error = "capability " + capability.identifier + " names no window";
    return std::nullopt;
  }
  for (const std::string& w : capability.windows) {
    if (!valid_label(w)) {
      if (error) *error = "invalid window label pattern \"" + w + "\"";
      return std::nullopt;
    }
  }
  CommandGrant grant;
  grant.windows = capability.windows;
  grant.origin = capability.local ? OriginKind::Local : OriginKind::Remote;

  PagePermissions table;
  Resolver resolver{manifests, error};
  for (const std::string& ref : capability.permissions) {
    // Top-level references must name an area: expansion starts with an empty area, so "default"
    // alone could not resolve.
    if (ref.find(':') == std::string::npos) {
      if (error) *error = "unknown permission " + ref;
      return std::nullopt;
    }
    std::vector<std::pair<std::string, const Permission*>> perms;
    // `seen` and `granted_here` are fresh for each reference. Two references that reach the same
    // operation, such as "core:default" and "event:default", each append an equal grant, and
    // matching needs only one of them.
    std::set<std::string> seen;
    if (!resolver.expand(ref, {}, perms, seen)) return std::nullopt;
    // One grant per capability permission, however many paths lead to an operation.
    std::set<std::string> granted_here;
    for (const auto& [area_name, p] : perms) {
      const std::string key = area_name + ":" + p->operation;
      // The "+" and "-" suffixes let an allow and a deny of the same operation both be recorded
      // from one reference.
      if (!granted_here.insert(key + (p->allow ? "+" : "-")).second) continue;
      (p->allow ? table.allowed : table.denied)[key].push_back(grant);
    }
  }
  return table;
}

namespace {

bool grants_match(const std::vector<CommandGrant>& grants, std::string_view label, bool local) {
  for (const CommandGrant& g : grants) {
    // The origin must match exactly: a Local grant never matches a remote request, and the reverse
    // holds too.
    if ((g.origin == OriginKind::Local) != local) continue;
    if (std::find(g.windows.begin(), g.windows.end(), label) != g.windows.end()) return true;
  }
  return false;
}

}  // namespace

bool is_allowed(const PagePermissions& permissions, std::string_view window_label,
                bool local_origin, std::string_view operation_key) {
  // A denial blocks only when its grant matches this window and origin; a denial for some other
  // window does not block.
  if (const auto d = permissions.denied.find(operation_key); d != permissions.denied.end()) {
    if (grants_match(d->second, window_label, local_origin)) return false;
  }
  const auto a = permissions.allowed.find(operation_key);
  // A key with no allow entry is refused.
  return a != permissions.allowed.end() && grants_match(a->second, window_label, local_origin);
}

std::string refusal_text(std::span<const PermissionManifest> manifests,
                         std::string_view operation_key) {
  // Example: "window:set_size" names a known operation, so the result is "not allowed";
  // "window:fly", or an arealess name such as "call_ai", gives "not found". The match is against
  // operations, not permission identifiers.
  const std::size_t colon = operation_key.find(':');
  if (colon != std::string_view::npos) {
    if (const PermissionManifest* m = find_area(manifests, operation_key.substr(0, colon))) {
      const std::string_view op = operation_key.substr(colon + 1);
      for (const Permission& p : m->permissions) {
        if (p.operation == op) return "Command " + std::string(operation_key) + " not allowed";
      }
    }
  }
  return "Command " + std::string(operation_key) + " not found";
}

}  // namespace kelvo::config
