// The application object and the run of the shell: services in the order
// they were registered, the windows created hidden once the loop runs, the
// setup step, then the GTK event loop until exit().
#include <glib-unix.h>
#include <nlohmann/json.hpp>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/linux/shell/app_gtk.h"
#include "platform/linux/input/input_x11.h"
#include "base/log.h"

namespace kelvo::platform::linux_backend {
namespace {
// Stand-ins for services the run step did not register.
struct Unregistered : Clipboard, HotkeyService {
  static constexpr const char* kText = "service not registered";
  Result<std::string> read_text() override { return Result<std::string>::fail(kText); }
  Status write_text(std::string_view) override { return Status::fail(kText); }
  Result<Shortcut> parse(std::string_view) override { return Result<Shortcut>::fail(kText); }
  Status register_shortcut(const Shortcut&) override { return Status::fail(kText); }
  Status unregister_shortcut(const Shortcut&) override { return Status::fail(kText); }
  std::string why_unavailable() const override { return kText; }
};
Unregistered g_unregistered;

// Kelvo reads the keyboard and mouse and sends keys through X11 alone; in a
// Wayland session it runs on the session's XWayland.
void use_x11_only() {
  gdk_set_allowed_backends("x11");
  // A backend list without X11 would leave nothing to open.
  const char* asked = g_getenv("GDK_BACKEND");
  if (asked && !std::strstr(asked, "x11") && !std::strstr(asked, "*")) g_unsetenv("GDK_BACKEND");
}

std::string no_display_text() {
  const char* x = g_getenv("DISPLAY");
  std::string text = x && *x ? "cannot open the X display " + std::string(x)
                             : std::string("no X display (DISPLAY is not set)");
  if (const char* w = g_getenv("WAYLAND_DISPLAY"); w && *w)
    text += "; Kelvo needs X11, which a Wayland session offers through XWayland";
  return text;
}

// The end of a session sends SIGTERM (SIGHUP when its terminal goes), Ctrl+C
// in a terminal SIGINT: each ends the program as "Exit" does, so that nothing
// is left behind, the pages' storage is written out and the user's clipboard
// is given back. Once: a second one finds the default action.
template <int Signal>
gboolean on_end_signal(gpointer data) {
  log::write(log::Level::Info, kShellLogTarget,
             std::string("Ending on ") +
                 (Signal == SIGTERM ? "SIGTERM" : Signal == SIGHUP ? "SIGHUP" : "SIGINT"));
  static_cast<AppGtk*>(data)->exit(0);
  return G_SOURCE_REMOVE;
}

std::string current_directory() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}
}  // namespace

AppGtk::AppGtk(ShellConfig config) : config_(std::move(config)) {}

WebKitWebContext* AppGtk::web_context() {
  if (!context_) context_ = create_web_context(*this);
  return context_;
}

Status AppGtk::create_windows() {
  if (config_.default_icon && well_formed(*config_.default_icon)) {
    GdkPixbuf* icon = pixbuf_of(*config_.default_icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  WebKitWebView* first = nullptr;
  std::vector<std::shared_ptr<WindowGtk>> made;
  for (const auto& def : config_.windows) {
    auto window = std::make_shared<WindowGtk>(*this, def);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Every later view is related to the first: one web process for all.
    WebKitWebView* view = create_web_view(*this, first, content, def.transparent);
    window->attach(view, content);
    g_object_unref(content);
    if (!first) first = view;
    made.push_back(std::move(window));
  }
  std::lock_guard lock(windows_mu_);
  windows_ = std::move(made);
  return {};
}

std::shared_ptr<WindowGtk> AppGtk::window_gtk(std::string_view label) {
  std::lock_guard lock(windows_mu_);
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<WindowGtk>> AppGtk::windows_gtk() {
  std::lock_guard lock(windows_mu_);
  return windows_;
}

std::uint32_t AppGtk::add_image(RgbaImage image) {
  const std::uint32_t rid = next_rid_++;
  images_.emplace(rid, std::move(image));
  return rid;
}

const RgbaImage* AppGtk::image(std::uint32_t rid) const {
  auto it = images_.find(rid);
  return it == images_.end() ? nullptr : &it->second;
}

bool AppGtk::close_resource(std::uint32_t rid) {
  return images_.erase(rid) > 0 || close_page_menu(rid);
}

std::shared_ptr<Window> AppGtk::window(std::string_view label) {
  auto w = window_gtk(label);
  if (!w) return nullptr;
  // A window the user managed to close is gone for good. Shared, as a late
  // run after a timeout must not write to this frame.
  auto alive = std::make_shared<std::atomic<bool>>(false);
  call_on_main([w, alive] {
    *alive = w->alive();
    return Status::ok();
  });
  return *alive ? w : nullptr;
}

void AppGtk::deliver_event(const std::string& target, const std::string& event,
                           const std::string& payload_json) {
  std::vector<std::shared_ptr<WindowGtk>> windows;
  {
    std::lock_guard lock(windows_mu_);
    windows = windows_;
  }
  for (auto& w : windows)
    if ((target.empty() || w->label() == target) && w->listens(event)) w->deliver(event, payload_json);
}

Status AppGtk::emit(std::string_view event, std::string_view json_payload) {
  if (event.empty()) return Status::fail("event names must not be empty");
  auto payload = nlohmann::json::parse(json_payload, nullptr, false);
  if (payload.is_discarded()) return Status::fail("event payload is not JSON");
  if (loop_ended()) return Status::fail("the application has ended");
  std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  post_to_main([this, e = std::string(event), text] { deliver_event("", e, text); });
  return {};
}

Clipboard& AppGtk::clipboard() {
  if (services_.clipboard) return *services_.clipboard;
  return g_unregistered;
}
HotkeyService& AppGtk::hotkeys() {
  if (services_.hotkeys) return *services_.hotkeys;
  return g_unregistered;
}
Desktop& AppGtk::desktop() { return *services_.desktop; }
SecretStore& AppGtk::secrets() { return *services_.secrets; }
std::unique_ptr<MouseHook> AppGtk::create_mouse_hook() { return linux_backend::create_mouse_hook(); }

Result<std::uint64_t> AppGtk::data_folder_free_bytes() {
  const std::string folder = data_directory(config_.app_id);
  struct statvfs fs{};
  if (statvfs(folder.c_str(), &fs) != 0)
    return Result<std::uint64_t>::fail(folder + ": " + std::strerror(errno));
  return std::uint64_t(fs.f_bavail) * std::uint64_t(fs.f_frsize);
}

Result<RgbaImage> AppGtk::decode_png(const std::uint8_t* data, std::size_t size) {
  return decode_png_bytes(data, size);
}

Status AppGtk::build_tray(const RgbaImage& icon, const std::vector<MenuItem>& menu,
                          std::string_view tooltip,
                          std::function<void(const std::string& id)> on_menu) {
  std::string tip(tooltip);
  // Everything by value: the caller may have given up waiting.
  return call_on_main([this, icon, menu, tip, on_menu] {
    auto tray = std::make_unique<Tray>();
    auto handler = [on_menu](const std::string& id) {
      if (on_menu) on_menu(id);
    };
    if (auto s = tray->build(config_.app_id, icon, menu, tip, handler); !s) return s;
    tray_ = std::move(tray);
    return Status::ok();
  });
}

void AppGtk::run_on_main(std::function<void()> fn) { post_to_main(std::move(fn)); }

void AppGtk::exit(int code) {
  post_to_main([this, code] {
    if (loop_ended()) return;
    exit_code_ = code;
    mark_loop_ended();
    gtk_main_quit();
  });
}

Result<int> run_shell(int argc, char** argv, const ServiceRequests& requests, ShellConfig config) {
  // The API keys pass through this process in the clear: no core file, and no
  // other process of the user's may read its memory.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    std::fprintf(stderr, "cannot make the process non-dumpable: %s\n", std::strerror(errno));
  mark_main_thread();
  route_toolkit_logs();
  std::vector<std::string> args(argv, argv + argc);
  // Kelvo ignores its command line: GTK sees only the program name, so an
  // argument such as --display cannot change how it starts.
  int gtk_argc = argc > 0 ? 1 : 0;
  char* gtk_argv_storage[2] = {argc > 0 ? argv[0] : nullptr, nullptr};
  char** gtk_argv = gtk_argv_storage;
  // Left alive on purpose: worker threads may still hold the handle while
  // the process ends.
  auto* app = new AppGtk(std::move(config));
  Services& s = app->services();
  g_unix_signal_add(SIGTERM, on_end_signal<SIGTERM>, app);
  g_unix_signal_add(SIGINT, on_end_signal<SIGINT>, app);
  g_unix_signal_add(SIGHUP, on_end_signal<SIGHUP>, app);
  bool gtk_ready = false;
  auto need_gtk = [&]() -> Status {
    if (gtk_ready) return {};
    use_x11_only();
    if (!gtk_init_check(&gtk_argc, &gtk_argv)) return Status::fail(no_display_text());
    gtk_ready = true;
    return {};
  };
  std::vector<SetupStep> setup_steps;
  for (const auto& r : requests) {
    switch (r.kind) {
      case ServiceRequest::Guard: {
        s.guard = std::make_unique<SingleInstance>(r.app_id);
        auto on_second = r.on_second;
        auto first = s.guard->acquire(args, current_directory(),
                                      [app, on_second](std::vector<std::string> a, std::string cwd) {
                                        if (!on_second) return;
                                        auto notice = [app, on_second, a = std::move(a),
                                                       cwd = std::move(cwd)]() mutable {
                                          on_second(*app, std::move(a), std::move(cwd));
                                        };
                                        post_to_main([app, notice = std::move(notice)]() mutable {
                                          if (app->setup_done) notice();
                                          else app->held_notices.push_back(std::move(notice));
                                        });
                                      });
        if (!first) return Result<int>::fail("single-instance guard: " + first.error());
        if (!*first) return 0;  // handed over to the running instance
        break;
      }
      case ServiceRequest::ClipboardService:
        if (auto st = need_gtk(); !st) return Result<int>::fail(st.error());
        s.clipboard = create_clipboard();
        break;
      case ServiceRequest::Commands:
        s.command_handler = r.commands;
        break;
      case ServiceRequest::Hotkeys: {
        if (auto st = need_gtk(); !st) return Result<int>::fail(st.error());
        auto handler = r.on_hotkey;
        s.hotkeys = create_hotkeys([app, handler](const Shortcut& sc, KeyState state) {
          if (handler) handler(*app, sc, state);
        });
        break;
      }
      case ServiceRequest::LaunchAtLogin:
        s.autostart = std::make_unique<Autostart>(app->config().app_id, app->config().product_name,
                                                  r.args);
        break;
      case ServiceRequest::Setup:
        setup_steps.push_back(r.setup);
        break;
    }
  }
  if (auto st = need_gtk(); !st) return Result<int>::fail(st.error());
  s.desktop = create_desktop();
  s.secrets = create_secret_store(app->config().app_id);

  post_to_main([app, setup_steps] {
    if (auto st = app->create_windows(); !st) {
      app->failure = "cannot create the windows: " + st.error();
    } else {
      for (const auto& step : setup_steps) {
        Status st2 = step ? step(*app) : Status::ok();
        if (!st2) {
          app->failure = "error while running setup: " + st2.error();
          break;
        }
      }
    }
    if (app->failure) {
      mark_loop_ended();
      gtk_main_quit();
      return;
    }
    app->setup_done = true;
    for (const auto& [level, text] : std::exchange(app->held_lines, {}))
      log::write(level, kShellLogTarget, text);
    for (auto& notice : std::exchange(app->held_notices, {})) notice();
  });
  gtk_main();
  mark_loop_ended();
  // Given up at once: a start while this process winds down must not be
  // handed to it, or that start is lost.
  s.guard.reset();
  app->drop_tray();
  remove_frame_guard(app->frame_guard);
  std::fflush(stdout);
  if (app->failure) return Result<int>::fail(*app->failure);
  return app->exit_code();
}

}  // namespace kelvo::platform::linux_backend
