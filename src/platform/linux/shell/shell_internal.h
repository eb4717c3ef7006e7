#pragma once
// What the GTK backend's files share among themselves: the shell's own view
// of the application record, the main-thread helpers and the service objects.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/linux/session/session.h"

namespace kelvo::platform::linux_backend {

struct WindowDef {
  std::string label = "main";
  std::string page = "index.html";  // a path under the scheme's origin
  std::string title;
  double width = 800;
  double height = 600;
  bool center = false;
  bool visible = true;
  bool decorated = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool focus = true;
};

struct ServedFile {
  std::vector<std::uint8_t> body;
  std::string mime_type;
  std::string content_security_policy;
};

// The parts of the application record the backend uses, taken out of it once.
struct ShellConfig {
  std::string app_id = "com.kelvo.app";
  std::string product_name = "Kelvo";
  std::string version;
  std::vector<WindowDef> windows;
  std::optional<RgbaImage> default_icon;
  // Answers a request path of the app scheme; nullopt = not found.
  std::function<std::optional<ServedFile>(std::string_view path)> serve;
  // Whether a local page in the window `label` may call the shell operation
  // `key` ("window:hide", "event:emit", "autostart:enable", ...).
  std::function<bool(std::string_view key, std::string_view label)> allowed;
  // The error a refused operation is answered with.
  std::function<std::string(std::string_view key)> refusal;
  // The window of the last trigger, 0 for none; unset, the pointer decides.
  std::function<WindowId()> working_window;
};

// What the app scheme answers for one request: a file of the origin, or not
// found (logged). Every reply carries a content security policy.
struct SchemeReply {
  int status = 404;
  std::string reason;
  std::vector<std::uint8_t> body;
  std::string mime_type;
  std::string content_security_policy;
};
SchemeReply answer_scheme_request(const ShellConfig& config, const char* uri, const char* path);
// The policy of a reply that has no page of its own.
inline constexpr const char* kNotFoundPolicy = "default-src 'none';";
// The target of the shell's own log records.
inline constexpr const char* kShellLogTarget = "shell";

// The scheme and origin the pages are served from.
inline constexpr const char* kScheme = "kelvo";
inline constexpr const char* kOrigin = "kelvo://app";

// ---------------------------------------------------------------------------
// Main thread

bool on_main_thread();
void mark_main_thread();
// Queues fn on the default main context; runs it even before the loop starts.
void post_to_main(std::function<void()> fn);
// Runs fn on the main thread and waits for its result. Fails when the loop
// has ended or the main thread does not answer in time.
Status call_on_main(const std::function<Status()>& fn,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
void mark_loop_ended();
bool loop_ended();

// ---------------------------------------------------------------------------
// Services

// What was handed to the shell builder, in the order it was registered.
struct ServiceRequest {
  enum Kind { Guard, ClipboardService, Commands, Hotkeys, LaunchAtLogin, Setup };
  explicit ServiceRequest(Kind k) : kind(k) {}
  Kind kind;
  std::string app_id;
  SecondInstanceHandler on_second;
  CommandHandler commands;
  HotkeyHandler on_hotkey;
  std::vector<std::string> args;
  SetupStep setup;
};
using ServiceRequests = std::vector<ServiceRequest>;

// Runs the shell with the given configuration; what ShellBuilder::run does
// once the application record is turned into a ShellConfig.
Result<int> run_shell(int argc, char** argv, const ServiceRequests& requests, ShellConfig config);

// The shell operations ("window:hide", ...) the bridge carries out; a
// granted key outside this list is answered with why Linux cannot do it.
std::vector<std::string> shell_operation_keys();

// Sends the toolkit's warnings to the log facility; once per process, before
// the toolkit starts.
void route_toolkit_logs();

Result<RgbaImage> decode_png_bytes(const std::uint8_t* data, std::size_t size);
// A PNG file that is a regular file of at most max_bytes; blocks, so never on
// the main thread.
inline constexpr std::size_t kMaxImageFile = std::size_t(16) << 20;
Result<RgbaImage> read_png_file(const std::string& path, std::size_t max_bytes = kMaxImageFile);

}  // namespace kelvo::platform::linux_backend
