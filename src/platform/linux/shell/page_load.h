#pragma once
// Keeps one window's page loaded: a load that hangs, a web process that dies
// and a page WebKit drops without a word each bring the page back, within
// limits, with the reason in the log. Main thread only.
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

namespace kelvo::platform::linux_backend {

class PageLoad {
 public:
  // `lost` is told each time the page is lost, before it is loaded again.
  PageLoad(std::string label, std::string uri, std::function<void()> lost);
  ~PageLoad();
  PageLoad(const PageLoad&) = delete;
  PageLoad& operator=(const PageLoad&) = delete;

  // Watches `view` from now on and loads the page into it.
  void start(WebKitWebView* view);
  // The view is gone with its window.
  void forget_view() { view_ = nullptr; }

 private:
  void load();
  void lost(const std::string& what);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_load_late(gpointer self);
  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_responsive_changed(GObject* view, GParamSpec*, gpointer self);
  static void on_load_state(GObject* view, GParamSpec*, gpointer self);
  static gboolean on_load_check(gpointer self);

  std::string label_;
  std::string uri_;
  std::function<void()> lost_;
  WebKitWebView* view_ = nullptr;
  // When a page was lost lately (its process, or its load): at most kMaxReloads in kLossWindow.
  static constexpr std::size_t kMaxReloads = 3;
  static constexpr std::chrono::seconds kLossWindow{60};
  std::deque<std::chrono::steady_clock::time_point> page_losses_;
  guint load_check_ = 0;
  bool given_up_ = false;  // lost too often: not loaded again until a page is back
  // A load asked for whose page has not been committed yet; looked at again
  // after kLoadLimit, at most kMaxLateLoads times in a row.
  bool committed_ = false;
  int late_loads_ = 0;
  guint load_timer_ = 0;
  static constexpr int kMaxLateLoads = 3;
  static constexpr guint kLoadLimitSeconds = 30;
};

}  // namespace kelvo::platform::linux_backend
