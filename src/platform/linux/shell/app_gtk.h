#pragma once
// The GTK application object, its windows and web views. Main thread only,
// except where a member says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/shell/page_load.h"
#include "platform/linux/shell/shell_internal.h"
#include "platform/linux/tray/tray.h"
#include "base/log.h"

namespace kelvo::platform::linux_backend {

class AppGtk;
class PageMenus;

// A folder of this run that holds the web process's frame guard, and the
// descriptor that keeps it locked while the run lasts.
struct FrameGuardFolder {
  std::string path;
  int lock_fd = -1;
};
// Placed in the first private folder that lets it load; folders that ended
// runs left behind are cleared first.
Result<FrameGuardFolder> place_frame_guard(const std::string& app_id);
void remove_frame_guard(FrameGuardFolder& folder);

class WindowGtk : public Window {
 public:
  WindowGtk(AppGtk& app, const WindowDef& def);
  ~WindowGtk() override;

  // Builds the GTK window around `view` (hidden unless the definition says).
  void attach(WebKitWebView* view, WebKitUserContentManager* content);

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status focus() override;
  Status center() override;
  Status set_size(std::uint32_t width, std::uint32_t height) override;
  Status set_always_on_top(bool on) override;
  void on_close_requested(std::function<bool()> handler) override;
  void on_page_away(std::function<void(const std::string& why)> handler) override;

  // Main thread.
  WebKitWebView* view() const { return view_; }
  // Holds the view, and a menu bar above it when a page sets one.
  GtkWidget* content_box() const { return box_; }
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  const WindowDef& definition() const { return def_; }
  bool keep_above() const { return above_; }
  bool alive() const { return window_ != nullptr; }
  // Frameless and kept on top: the overlay, a transient popup.
  bool popup() const { return !def_.decorated && def_.always_on_top; }
  void listen(const std::string& event) { ++listening_[event]; }
  void unlisten(const std::string& event);
  bool listens(const std::string& event) const { return listening_.count(event) != 0; }
  // Hands an event to the page's bridge module.
  void deliver(const std::string& event, const std::string& payload_json);

 private:
  Status on_ui(std::function<Status(GtkWindow*)> op);
  bool area_for(GtkWindow* w, GdkRectangle& area) const;
  WindowId working_window() const;
  std::pair<int, int> coming_size(GtkWindow* w) const;
  void move_to_centre(GtkWindow* w, const GdkRectangle& area);
  void settle_keep_above(GtkWindow* w);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_hide(GtkWidget*, gpointer self);
  void page_away(const std::string& why);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void tell_compositing(WebKitWebView* view);
  static void on_composited_changed(GdkScreen*, gpointer view);
  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_size_check(gpointer self);
  std::string page_uri() const;

  AppGtk& app_;
  WindowDef def_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* box_ = nullptr;
  std::function<bool()> close_handler_;
  std::function<void(const std::string&)> away_handler_;
  std::map<std::string, int> listening_;
  // A size asked for while the window manager was still carrying out an
  // earlier one can be lost: the toolkit takes it as sent, and the window
  // keeps the earlier size. Shortly after a request the size the server
  // reports is held against the last one asked for, and asked for again.
  std::pair<int, int> wanted_size_{0, 0};
  bool size_pending_ = false;  // the wanted size not yet configured
  std::pair<int, int> configured_size_{0, 0};
  std::chrono::steady_clock::time_point wanted_at_{};
  int size_retries_ = 0;
  guint size_check_ = 0;
  static constexpr int kMaxSizeRetries = 3;
  static constexpr guint kSizeCheckMs = 150;
  static constexpr std::chrono::seconds kSizeWatch{3};
  bool above_ = false;  // always on top, as last asked for
  // The work area the window was last centred in, while it stays shown.
  std::optional<GdkRectangle> centred_in_;
  std::unique_ptr<PageLoad> page_load_;
};

struct Services {
  std::unique_ptr<SingleInstance> guard;
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<HotkeyService> hotkeys;
  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<SecretStore> secrets;
  std::unique_ptr<Autostart> autostart;
  CommandHandler command_handler;
};

class AppGtk : public App {
 public:
  explicit AppGtk(ShellConfig config);

  std::shared_ptr<Window> window(std::string_view label) override;
  Status emit(std::string_view event, std::string_view json_payload) override;
  Clipboard& clipboard() override;
  HotkeyService& hotkeys() override;
  Desktop& desktop() override;
  SecretStore& secrets() override;
  std::unique_ptr<MouseHook> create_mouse_hook() override;
  Result<RgbaImage> decode_png(const std::uint8_t* data, std::size_t size) override;
  Status build_tray(const RgbaImage& icon, const std::vector<MenuItem>& menu,
                    std::string_view tooltip,
                    std::function<void(const std::string& id)> on_menu) override;
  bool tray_shown() override { return tray_ && tray_->placed(); }
  Result<std::uint64_t> data_folder_free_bytes() override;
  void run_on_main(std::function<void()> fn) override;
  void exit(int code) override;

  // Main thread.
  const ShellConfig& config() const { return config_; }
  Services& services() { return services_; }
  WebKitWebContext* web_context();
  Status create_windows();
  std::shared_ptr<WindowGtk> window_gtk(std::string_view label);
  std::vector<std::shared_ptr<WindowGtk>> windows_gtk();
  // Images, menus and tray icons the pages made, by resource id.
  std::uint32_t new_rid() { return next_rid_++; }
  std::uint32_t add_image(RgbaImage image);
  const RgbaImage* image(std::uint32_t rid) const;
  // The menus and tray icons pages build: these three are the bridge's, which
  // builds them, and defined there.
  PageMenus& page_menus();
  void forget_page_menus(const std::string& label);
  bool close_page_menu(std::uint32_t rid);
  bool close_resource(std::uint32_t rid);
  // Sends an event to the windows that listen for it; `target` empty = all.
  void deliver_event(const std::string& target, const std::string& event,
                     const std::string& payload_json);
  int exit_code() const { return exit_code_; }
  // Takes the tray icons away, with the icon files they keep on disk, and
  // sends what they queued on the bus before the process ends.
  void drop_tray() {
    tray_.reset();
    page_menus_.reset();
    flush_icon_bus();
  }
  // The loop ran to its end for a reason other than exit(): setup failed.
  std::optional<std::string> failure;
  // Main thread only: second-start notices wait until setup has run, so the
  // handler finds the windows and the log.
  bool setup_done = false;
  // The folder of the web process's frame guard; removed when the loop ends.
  FrameGuardFolder frame_guard;
  std::vector<std::function<void()>> held_notices;
  // Lines met before setup starts the log are written once it has.
  void log_after_setup(std::string text, log::Level level = log::Level::Error) {
    if (setup_done) log::write(level, kShellLogTarget, text);
    else held_lines.emplace_back(level, std::move(text));
  }
  std::vector<std::pair<log::Level, std::string>> held_lines;

 private:
  ShellConfig config_;
  Services services_;
  WebKitWebContext* context_ = nullptr;
  std::mutex windows_mu_;
  std::vector<std::shared_ptr<WindowGtk>> windows_;  // created once, never removed
  std::unique_ptr<Tray> tray_;
  // Defined with the menus, in the bridge, which builds them for the pages.
  struct EndPageMenus {
    void operator()(PageMenus* menus) const;
  };
  std::unique_ptr<PageMenus, EndPageMenus> page_menus_;
  std::map<std::uint32_t, RgbaImage> images_;
  std::uint32_t next_rid_ = 1;
  int exit_code_ = 0;
};

// Web side: the shared context with its storage and the app scheme, and the
// views with the bridge attached.
WebKitWebContext* create_web_context(AppGtk& app);
WebKitWebView* create_web_view(AppGtk& app, WebKitWebView* related,
                               WebKitUserContentManager* content, bool transparent);
void attach_bridge(AppGtk& app, WindowGtk& window, WebKitUserContentManager* content);

}  // namespace kelvo::platform::linux_backend
