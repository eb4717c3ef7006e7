/*
 * Builds the application context in one pass. It validates the fixed version and
 * development-server texts, resolves the page's permissions, and then fills in the configuration,
 * two window definitions, the package details and the icon. Any failure returns a result that
 * carries only an error text, and the thread body turns exceptions into such a result too. The
 * finished context answers window lookups by label and serves the embedded assets with its content
 * security policy.
 */
#include "config/app_context.h"


#include <charconv>
#include <exception>

#include "config/window_icon.h"

namespace kelvo::config {

namespace {

constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kDevServerUrl = "http://localhost:5173/";

// Accepts only a whole string of digits. Empty text, a leading zero other than "0" itself, any
// trailing character and overflow all fail, so "07" and "12a" are rejected.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Requires dot-separated, non-empty parts made of ASCII letters, digits and '-'. "rc.1" passes,
// while "rc..1" and "rc." fail on their empty part.
bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

WindowDefinition main_window() {
  WindowDefinition w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Kelvo";
  w.width = 600;
  w.height = 500;
  w.center = true;
  w.visible = false;
  w.decorations = true;
  w.transparent = false;
  w.shadow = true;
  w.always_on_top = false;
  w.skip_taskbar = true;
  w.resizable = true;
  w.minimizable = false;
  w.maximizable = true;
  w.closable = true;
  return w;
}

// Frameless, transparent and always on top. Its label is the one the trigger code looks up to show
// the overlay.
WindowDefinition overlay_window() {
  WindowDefinition w;
  w.label = "overlay";
  w.url = "/overlay.html";
  w.title = "";
  w.width = 420;
  w.height = 520;
  w.center = true;
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.resizable = true;
  w.minimizable = true;
  w.maximizable = true;
  w.closable = true;
  return w;
}

AppContextResult failure(std::string text) {
  AppContextResult r;
  r.error = std::move(text);
  return r;
}

}  // namespace

// Cuts off build metadata at the first '+', then the pre-release at the first '-'. For example,
// "1.2.3-rc.1+b5" gives build "b5", pre "rc.1" and core "1.2.3". The core needs two dots, and a
// third dot lands in the patch text and fails there.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return std::nullopt;
    core = core.substr(0, dash);
  }
  const std::size_t d1 = core.find('.');
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(core.substr(0, d1), v.major) ||
      !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

std::optional<DevServer> parse_dev_server(std::string_view url) {
  DevServer d;
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  d.scheme = std::string(url.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  d.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    d.port = d.scheme == "https" ? 443 : 80;
  } else {
    std::uint64_t port = 0;
    if (!parse_number(authority.substr(colon + 1), port) || port == 0 || port > 65535)
      return std::nullopt;
    d.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  d.host = std::string(authority);
  return d;
}

// A linear search that returns the first match, or null. The pointer stays valid only while
// config.windows is unchanged.
const WindowDefinition* AppContext::window(std::string_view label) const {
  for (const WindowDefinition& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// The checks run before anything is filled in, and the first failure returns at once with its
// text.
AppContextResult build_app_context(EmbeddedAssets assets) {
  const std::optional<SemanticVersion> version = parse_semantic_version(kVersion);
  if (!version) return failure("invalid version \"" + std::string(kVersion) + "\"");
  const std::optional<DevServer> dev = parse_dev_server(kDevServerUrl);
  if (!dev) return failure("invalid development server \"" + std::string(kDevServerUrl) + "\"");

  std::vector<PermissionManifest> manifests = permission_manifests();
  std::string error;
  std::optional<PagePermissions> permissions =
      resolve_permissions(page_capability(), manifests, &error);
  if (!permissions) return failure(error);

  AppContext ctx;
  AppConfiguration& c = ctx.config;
  c.product_name = "Kelvo";
  c.version = std::string(kVersion);
  c.identifier = "com.kelvo.app";
  c.build.dev_server = *dev;
  c.build.frontend_dist = "../dist";
  c.windows = {main_window(), overlay_window()};
  c.security.csp = std::string(CONTENT_SECURITY_POLICY);
  c.bundle_icons.assign(std::begin(BUNDLE_ICON_FILES), std::end(BUNDLE_ICON_FILES));

  ctx.package = PackageInfo{"Kelvo", *version, "Kelvo", "AI-powered text transformation tool",
                            "kelvo"};
  ctx.permissions = std::move(*permissions);
  ctx.permission_manifests = std::move(manifests);
  ctx.assets = assets;
  ctx.default_window_icon = WindowIcon{kIconSize, kIconSize, DEFAULT_WINDOW_ICON};

  AppContextResult r;
  r.context = std::move(ctx);
  return r;
}

// Catches everything so that no exception leaves the noexcept body. It resets out so that an error
// result never carries a partial context.
void app_context_thread_body(EmbeddedAssets assets, AppContextResult& out) noexcept {
  try {
    out = build_app_context(assets);
  } catch (const std::exception& e) {
    out = AppContextResult{};
    out.error = std::string("building the application configuration failed: ") + e.what();
  } catch (...) {
    out = AppContextResult{};
    out.error = "building the application configuration failed";
  }
}

std::optional<ServedAsset> serve(const AppContext& context, std::string_view request_path) {
  return serve(context.assets, context.config.security.csp, request_path);
}

}  // namespace kelvo::config
