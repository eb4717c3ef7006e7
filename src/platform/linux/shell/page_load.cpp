#include "platform/linux/shell/page_load.h"

#include "base/log.h"
#include "platform/linux/shell/shell_internal.h"

namespace kelvo::platform::linux_backend {

PageLoad::PageLoad(std::string label, std::string uri, std::function<void()> lost)
    : label_(std::move(label)), uri_(std::move(uri)), lost_(std::move(lost)) {}

PageLoad::~PageLoad() {
  if (load_timer_) g_source_remove(load_timer_);
  if (load_check_) g_source_remove(load_check_);
}

void PageLoad::start(WebKitWebView* view) {
  view_ = view;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), this);
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), this);
  g_signal_connect(view, "notify::is-loading", G_CALLBACK(on_load_state), this);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_load_state), this);
  load();
}

// A load that hangs with nothing said at all leaves its page blank:
// one not committed in time is asked for again.
void PageLoad::load() {
  committed_ = false;
  webkit_web_view_load_uri(view_, uri_.c_str());
  if (load_timer_) g_source_remove(load_timer_);
  load_timer_ = g_timeout_add_seconds(kLoadLimitSeconds, on_load_late, this);
}

void PageLoad::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* me = static_cast<PageLoad*>(self);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  me->committed_ = true;
  me->given_up_ = false;
}

gboolean PageLoad::on_load_late(gpointer self) {
  auto* me = static_cast<PageLoad*>(self);
  me->load_timer_ = 0;
  if (me->committed_ || !me->view_) {
    me->late_loads_ = 0;
    return G_SOURCE_REMOVE;
  }
  if (++me->late_loads_ > kMaxLateLoads) {
    log::write(log::Level::Error, kShellLogTarget,
               "The page of the " + me->label_ + " window did not load; it is not asked for again");
    return G_SOURCE_REMOVE;
  }
  log::write(log::Level::Warn, kShellLogTarget,
             "The page of the " + me->label_ + " window has not loaded in " +
                 std::to_string(kLoadLimitSeconds) + " s; loading it again");
  me->load();
  return G_SOURCE_REMOVE;
}

// Both views share one web process: when it dies, each loads its page again,
// unless it keeps dying, which would only start process after process.
// Kelvo never ends the process itself: one ended another way while the
// program runs leaves a blank page just the same.
void PageLoad::on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                   gpointer self) {
  auto* me = static_cast<PageLoad*>(self);
  if (loop_ended()) return;
  const std::string why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit"
                          : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? "was ended"
                                                                             : "crashed";
  me->lost("The web process of the " + me->label_ + " window " + why);
}

// Loaded again, at most kMaxReloads times in kLossWindow, every loss said.
void PageLoad::lost(const std::string& what) {
  if (lost_) lost_();
  const auto now = std::chrono::steady_clock::now();
  auto& recent = page_losses_;
  while (!recent.empty() && now - recent.front() > kLossWindow) recent.pop_front();
  if (recent.size() >= kMaxReloads) {
    given_up_ = true;
    log::write(log::Level::Error, kShellLogTarget, what + " again; its page is not loaded again");
    return;
  }
  recent.push_back(now);
  log::write(log::Level::Error, kShellLogTarget, what + "; loading its page again");
  load();
}

// Under load, at a start, WebKit now and then drops the views' first loads
// and takes their web process away without a word: a view stops loading with
// nothing committed, or a page already shown is left with no address, and no
// crash is reported. Looked at once the signals of the moment have run, as a
// reported loss empties the view too and loads it again.
void PageLoad::on_load_state(GObject*, GParamSpec*, gpointer self) {
  auto* me = static_cast<PageLoad*>(self);
  if (!me->load_check_) me->load_check_ = g_idle_add(on_load_check, me);
}

gboolean PageLoad::on_load_check(gpointer self) {
  auto* me = static_cast<PageLoad*>(self);
  me->load_check_ = 0;
  if (loop_ended() || !me->view_ || me->given_up_) return G_SOURCE_REMOVE;
  const char* uri = webkit_web_view_get_uri(me->view_);
  if (!me->committed_ && !webkit_web_view_is_loading(me->view_))
    me->lost("The load of the " + me->label_ + " window's page stopped unreported");
  else if (!uri || !*uri)
    me->lost("The page of the " + me->label_ + " window went away unreported");
  return G_SOURCE_REMOVE;
}

// Said in the log, so that a page that stays blank has a reason beside it.
// Only Info: a busy machine keeps the process from answering for a second
// now and then, at a start above all.
void PageLoad::on_responsive_changed(GObject* view, GParamSpec*, gpointer self) {
  auto* me = static_cast<PageLoad*>(self);
  const bool answering = webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view));
  log::write(log::Level::Info, kShellLogTarget,
             "The web process of the " + me->label_ + " window " +
                 (answering ? "answers again" : "is not answering"));
}

}  // namespace kelvo::platform::linux_backend
