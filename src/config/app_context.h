#pragma once
// The application record handed whole to the webview shell at start.
//
//   CONTENT_SECURITY_POLICY          the pages' policy (no script rule: the shell
//                                    adds one per page, see serve())
//   build_app_context(assets)        the complete AppContext, or an error value when
//                                    a compiled-in value does not parse; no side effect
//   app_context_thread_body(a, out)  body of the start-up thread: never throws,
//                                    every failure lands in `out.error`
//   serve(context, request_path)     a page request answered from the asset table,
//                                    with the page's policy for HTML files
//   AppContext::window(label)        the definition of "main" or "overlay"
//   AppContext::allows(label, local, key)
//                                    the bridge's permission check (permissions.h)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/assets.h"
#include "config/permissions.h"

namespace kelvo::config {

inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; "
    "img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
    "font-src 'self' https://fonts.gstatic.com; "
    "connect-src 'self' ipc:;";

inline constexpr std::string_view BUNDLE_ICON_FILES[] = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico"};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty: no pre-release part
  std::string build;  // empty: no build part
};

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string build_unit_name;
};

struct DevServer {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

std::optional<DevServer> parse_dev_server(std::string_view url);

struct WindowDefinition {
  std::string label;
  std::string url;  // a file at the root of the asset table
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x, y;
  bool center = false;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool create = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool content_protected = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  bool browser_extensions_enabled = false;
  bool javascript_enabled = true;
  bool use_https_scheme = false;
  std::optional<std::string> theme;  // unset: follows the system
  std::optional<std::string> background_color, user_agent, additional_browser_args, proxy_url,
      data_directory, parent, window_classname;
};

struct SecurityConfig {
  std::string csp;
  bool freeze_prototype = false;
  bool global_bridge_object = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> capabilities;  // none: compiled into PagePermissions
};

struct BuildSettings {
  DevServer dev_server;        // development builds only
  std::string frontend_dist;  // "../dist"
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> schema;
  BuildSettings build;
  std::vector<WindowDefinition> windows;  // "main", then "overlay"
  SecurityConfig security;
  bool tray_icon_defined = false;
  std::vector<std::string> bundle_icons;
};

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

struct AppContext {
  AppConfiguration config;
  PackageInfo package;
  PagePermissions permissions;
  std::vector<PermissionManifest> permission_manifests;
  EmbeddedAssets assets;
  std::optional<WindowIcon> default_window_icon;

  const WindowDefinition* window(std::string_view label) const;
  bool allows(std::string_view window_label, bool local_origin,
              std::string_view operation_key) const {
    return is_allowed(permissions, window_label, local_origin, operation_key);
  }
};

struct AppContextResult {
  std::optional<AppContext> context;
  std::string error;  // set when context is empty

  explicit operator bool() const { return context.has_value(); }
};

AppContextResult build_app_context(EmbeddedAssets assets);
void app_context_thread_body(EmbeddedAssets assets, AppContextResult& out) noexcept;

std::optional<ServedAsset> serve(const AppContext& context, std::string_view request_path);

}  // namespace kelvo::config
