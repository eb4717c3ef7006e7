#pragma once
// Page permissions: which shell operations the pages may call over the bridge.
//
// Operation keys are "<area>:<operation>", compared byte for byte (no case
// folding, no prefix or wildcard matching). The keys the pages use:
//   "window:hide"                      main page hides its own window
//   "window:center", "window:set_size" overlay page centres and sizes its window
//   "event:listen", "event:unlisten", "event:emit", "event:emit_to"
//   "autostart:enable", "autostart:disable", "autostart:is_enabled"
// Also granted: "window:show", "window:set_focus", "clipboard:read_text",
// "clipboard:write_text", "global_shortcut:register", "global_shortcut:unregister"
// and the default sets of the shell areas app, event, image, menu, path,
// resources, tray, webview and window (see permission_manifests()).
// The program's own commands ("call_ai", "check_nav", ...) are plain names
// without an area: the bridge hands them to the program's dispatcher, whose
// registry says which windows may call each, and never asks this table.
//
//   permission_manifests()          the areas with their permissions and sets
//   page_capability()               the one capability: "main" and "overlay", local
//   resolve_permissions(cap, m, e)  the resolved table, or nullopt with *e set
//   is_allowed(p, label, local, k)  the check the bridge makes for each shell operation
//   refusal_text(m, key)            the error a refused call is answered with
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::config {

enum class OriginKind { Local, Remote };

struct CommandGrant {
  std::vector<std::string> windows;   // exact window labels
  std::vector<std::string> webviews;  // none granted
  OriginKind origin = OriginKind::Local;

  bool operator==(const CommandGrant&) const = default;
};

struct PagePermissions {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
};

// One permission allows or denies exactly one operation: "allow-set-size"
// allows "set_size".
struct Permission {
  std::string identifier;
  std::string operation;
  bool allow = true;
};

struct PermissionSet {
  std::string identifier;
  // Members: a permission of the same area ("allow-hide") or another area's
  // permission or set ("event:default").
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::string area;
  std::optional<PermissionSet> default_set;
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  bool local = true;
  std::vector<std::string> permissions;  // "area:permission-or-set"
};

std::vector<PermissionManifest> permission_manifests();
Capability page_capability();

std::optional<PagePermissions> resolve_permissions(const Capability& capability,
                                                   std::span<const PermissionManifest> manifests,
                                                   std::string* error);

bool is_allowed(const PagePermissions& permissions, std::string_view window_label,
                bool local_origin, std::string_view operation_key);

// "Command <key> not allowed" for an operation that exists and is not granted,
// "Command <key> not found" for a key that no area offers.
std::string refusal_text(std::span<const PermissionManifest> manifests,
                         std::string_view operation_key);

}  // namespace kelvo::config
