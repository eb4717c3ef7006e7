// The plain-text clipboard (the CLIPBOARD selection) through GTK. GTK lives
// on the main thread: other threads hand the work to it and wait, with a
// timeout, for its answer.
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/input_x11.h"
#include "platform/linux/input_x11_display.h"

namespace kelvo::platform::linux_backend {
namespace {

constexpr auto kTimeout = std::chrono::milliseconds(2000);

// One pending answer, shared by the waiting thread and the main loop, which
// may answer after the waiter gave up.
template <class T>
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> answer;
  void give(T value) {
    std::lock_guard lock(mu);
    if (!answer) answer = std::move(value);
    cv.notify_all();
  }
  std::optional<T> wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kTimeout, [&] { return answer.has_value(); });
    return answer;
  }
};

GtkClipboard* board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

class GtkTextClipboard final : public Clipboard {
 public:
  GtkTextClipboard() : main_(std::this_thread::get_id()) {}

  Result<std::string> read_text() override {
    using R = Result<std::string>;
    if (std::this_thread::get_id() == main_) {
      gchar* text = gtk_clipboard_wait_for_text(board());
      return take(text);
    }
    auto pending = std::make_shared<Pending<R>>();
    on_main([pending] {
      auto* keep = new std::shared_ptr<Pending<R>>(pending);
      gtk_clipboard_request_text(
          board(),
          [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<std::shared_ptr<Pending<R>>> p(static_cast<std::shared_ptr<Pending<R>>*>(data));
            (*p)->give(text ? R(std::string(text)) : R::fail("the clipboard holds no text"));
          },
          keep);
    });
    if (auto answer = pending->wait()) return std::move(*answer);
    return R::fail("the clipboard did not answer in time");
  }

  Status write_text(std::string_view text) override {
    if (std::this_thread::get_id() == main_) {
      gtk_clipboard_set_text(board(), text.data(), static_cast<gint>(text.size()));
      return Status::ok();
    }
    auto pending = std::make_shared<Pending<bool>>();
    on_main([pending, copy = std::string(text)] {
      gtk_clipboard_set_text(board(), copy.data(), static_cast<gint>(copy.size()));
      pending->give(true);
    });
    if (pending->wait()) return Status::ok();
    return Status::fail("the clipboard did not answer in time");
  }

 private:
  static Result<std::string> take(gchar* text) {
    if (!text) return Result<std::string>::fail("the clipboard holds no text");
    std::string out(text);
    g_free(text);
    return out;
  }

  // Always queued: invoking would run fn on this thread whenever the main
  // thread is not inside its loop at that moment (before the loop, between
  // iterations, after its end).
  static void on_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  std::thread::id main_;
};

}  // namespace

std::unique_ptr<Clipboard> create_clipboard() {
  remember_display_name();
  return std::make_unique<GtkTextClipboard>();
}

}  // namespace kelvo::platform::linux_backend
