// The clipboard (the CLIPBOARD selection) through GTK: plain text, and every
// target it offers for setting aside and offering again. GTK lives on the
// main thread: other threads hand the work to it and wait, with a timeout,
// for its answer.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status  // Xlib's macro

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/input/input_x11.h"
#include "platform/linux/input/input_x11_display.h"

namespace kelvo::platform::linux_backend {
namespace {

constexpr auto kTimeout = std::chrono::milliseconds(2000);
// Reading every target asks the owner to convert its data several times
// (an image viewer encodes each image format on request).
constexpr auto kContentsTimeout = std::chrono::milliseconds(5000);

// One pending answer, shared by the waiting thread and the main loop, which
// may answer after the waiter gave up.
template <class T>
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> answer;
  bool left = false;  // the waiter gave up
  // False when the waiter had given up.
  bool give(T value) {
    std::lock_guard lock(mu);
    if (left) return false;
    if (!answer) answer = std::move(value);
    cv.notify_all();
    return true;
  }
  std::optional<T> wait(std::chrono::milliseconds timeout = kTimeout) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] { return answer.has_value(); });
    if (!answer) left = true;
    return answer;
  }
  bool given_up() {
    std::lock_guard lock(mu);
    return left;
  }
};

GtkClipboard* board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }
// The selection proper: what is selected now in the application holding it.
GtkClipboard* primary() { return gtk_clipboard_get(GDK_SELECTION_PRIMARY); }

// The text forms asked for in turn, as GTK's own text request does.
constexpr const char* kTextTargets[] = {"UTF8_STRING", "COMPOUND_TEXT", "STRING"};

struct TextRequest {
  std::shared_ptr<Pending<ClipboardText>> pending;
  LateText late;
  GtkClipboard* from = nullptr;
  std::size_t next = 0;
  // On the main thread, once the waiter has taken the answer.
  std::function<void(const ClipboardText&)> then;
};

// On the main thread: asks for each text form in turn until one comes. Once
// the waiter has given up, the answer to the request then in flight is the
// late answer: it comes from the owner that was asked, where a new request
// would go to whoever holds the clipboard by then.
void request_text(std::unique_ptr<TextRequest> request) {
  GdkAtom target = gdk_atom_intern_static_string(kTextTargets[request->next++]);
  GtkClipboard* from = request->from;  // before the release below
  gtk_clipboard_request_contents(
      from, target,
      [](GtkClipboard*, GtkSelectionData* data, gpointer p) {
        std::unique_ptr<TextRequest> request(static_cast<TextRequest*>(p));
        std::optional<std::string> found;
        if (guchar* text = data ? gtk_selection_data_get_text(data) : nullptr) {
          found = std::string(reinterpret_cast<const char*>(text));
          g_free(text);
        }
        if (!found && request->next < std::size(kTextTargets) && !request->pending->given_up())
          return request_text(std::move(request));
        ClipboardText answer = found ? ClipboardText{TextFound::Text, *found} : ClipboardText{TextFound::NoText, {}};
        const bool taken = request->pending->give(answer);
        if (!taken && request->late) request->late(std::move(found));
        if (taken && request->then) request->then(answer);
      },
      request.release());
}

Display* gdk_xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// On the main thread: the owner of a selection on the toolkit's connection.
::Window selection_owner(Atom selection) {
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  const ::Window owner = XGetSelectionOwner(gdk_xdisplay(), selection);
  if (gdk_x11_display_error_trap_pop(display) != 0) return None;
  return owner;
}

// On the main thread: the text of `from`, or no text at once when nothing
// owns it (no owner to ask each text form in turn).
void request_text_of(GtkClipboard* from, Atom selection, std::unique_ptr<TextRequest> request) {
  if (selection_owner(selection) == None) {
    if (request->pending->give({TextFound::NoText, {}}) && request->then)
      request->then({TextFound::NoText, {}});
    return;
  }
  request->from = from;
  request_text(std::move(request));
}

struct SourceRead {
  std::shared_ptr<Pending<SelectionHolder>> holder = std::make_shared<Pending<SelectionHolder>>();
  std::shared_ptr<Pending<ClipboardText>> selection = std::make_shared<Pending<ClipboardText>>();
  std::shared_ptr<Pending<ClipboardText>> clipboard = std::make_shared<Pending<ClipboardText>>();
};

// On the main thread, in one go: who holds PRIMARY as seen from `window`
// (its client is the top bits of its id, as every id a client makes shares
// the base the server gave it), and when the window's own client does, its
// text and, once that has come, the clipboard's.
void start_source_read(const SourceRead& read, WindowId window) {
  const ::Window owner = selection_owner(XA_PRIMARY);
  const XID mask = reinterpret_cast<_XPrivDisplay>(gdk_xdisplay())->private4;
  const SelectionHolder holder = owner == None                          ? SelectionHolder::Nobody
                                 : (owner & ~mask) == (window & ~mask) ? SelectionHolder::WindowsOwnClient
                                                                       : SelectionHolder::AnotherClient;
  if (!read.holder->give(holder) || holder != SelectionHolder::WindowsOwnClient) return;
  auto request = std::make_unique<TextRequest>();
  request->pending = read.selection;
  request->from = gtk_clipboard_get(GDK_SELECTION_PRIMARY);
  request->then = [clipboard = read.clipboard](const ClipboardText& selection) {
    if (selection.found != TextFound::Text || selection.text.empty()) return;
    auto next = std::make_unique<TextRequest>();
    next->pending = clipboard;
    request_text_of(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                    gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), "CLIPBOARD"), std::move(next));
  };
  request_text(std::move(request));
}

// Targets that describe or act on the selection instead of holding data.
bool meta_target(const std::string& name) {
  static const char* const meta[] = {"TARGETS",       "TIMESTAMP",        "MULTIPLE",
                                     "SAVE_TARGETS",  "DELETE",           "INSERT_SELECTION",
                                     "INSERT_PROPERTY", "LENGTH"};
  return std::find_if(std::begin(meta), std::end(meta), [&](const char* m) { return name == m; }) !=
         std::end(meta);
}

// Forms by which an application knows its own copy again (LibreOffice takes
// the clipboard for its own when it sees its id offered): offered back by us,
// they would make it paste its last copy, not what the user copied since.
bool private_identity_target(const std::string& name) {
  return name.find("-internal-id") != std::string::npos || name == "GTK_TEXT_BUFFER_CONTENTS";
}

// The forms GTK offers for any plain text, and the text types of old.
bool text_target(const std::string& name) {
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
         name == "text/plain" || name.rfind("text/plain;", 0) == 0;
}

struct Form {
  std::string target;
  GdkAtom type;
  int format;
  std::string data;
};

class GtkContents final : public ClipboardContents {
 public:
  bool beyond_text() const override {
    return std::any_of(forms.begin(), forms.end(), [](const Form& f) { return !text_target(f.target); });
  }
  const std::vector<std::string>& left_out() const override { return skipped; }
  std::vector<Form> forms;
  std::vector<std::string> skipped;
};

using ContentsResult = Result<std::shared_ptr<const ClipboardContents>>;

// On the main thread. GTK's waits run the main loop until the owner answers.
ContentsResult read_contents(std::size_t max_bytes, std::chrono::steady_clock::time_point deadline) {
  GdkAtom* atoms = nullptr;
  gint count = 0;
  if (!gtk_clipboard_wait_for_targets(board(), &atoms, &count))
    return ContentsResult::fail("the clipboard offers nothing");
  std::vector<std::string> names;
  for (gint i = 0; i < count; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    if (name) names.emplace_back(name);
    g_free(name);
  }
  g_free(atoms);

  auto contents = std::make_shared<GtkContents>();
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) { return meta_target(n) || private_identity_target(n); }),
              names.end());
  // Text alone: the caller writes the text back, as it always did.
  if (std::all_of(names.begin(), names.end(), text_target)) return ContentsResult(contents);

  std::size_t total = 0;
  for (const std::string& name : names) {
    if (std::chrono::steady_clock::now() > deadline)
      return ContentsResult::fail("the clipboard did not answer in time");
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(board(), gdk_atom_intern(name.c_str(), FALSE));
    if (!data) continue;
    const gint length = gtk_selection_data_get_length(data);
    if (length >= 0) {
      if (total + std::size_t(length) > max_bytes) {
        contents->skipped.push_back(name);
      } else {
        const guchar* bytes = gtk_selection_data_get_data(data);
        contents->forms.push_back({name, gtk_selection_data_get_data_type(data),
                                   gtk_selection_data_get_format(data),
                                   std::string(reinterpret_cast<const char*>(bytes), std::size_t(length))});
        total += std::size_t(length);
      }
    }
    gtk_selection_data_free(data);
  }
  return ContentsResult(contents);
}

// On the main thread: the clipboard is ours, and serves each form as it was
// read for as long as nobody else takes it.
Status offer_contents(std::shared_ptr<const GtkContents> contents) {
  std::vector<GtkTargetEntry> entries;
  for (std::size_t i = 0; i < contents->forms.size(); ++i)
    entries.push_back({const_cast<gchar*>(contents->forms[i].target.c_str()), 0, guint(i)});
  auto* keep = new std::shared_ptr<const GtkContents>(std::move(contents));
  const gboolean ok = gtk_clipboard_set_with_data(
      board(), entries.data(), guint(entries.size()),
      [](GtkClipboard*, GtkSelectionData* out, guint info, gpointer data) {
        const auto& forms = (*static_cast<std::shared_ptr<const GtkContents>*>(data))->forms;
        if (info >= forms.size()) return;
        const Form& f = forms[info];
        gtk_selection_data_set(out, f.type, f.format, reinterpret_cast<const guchar*>(f.data.data()),
                               gint(f.data.size()));
      },
      [](GtkClipboard*, gpointer data) { delete static_cast<std::shared_ptr<const GtkContents>*>(data); },
      keep);
  if (!ok) {
    delete keep;
    return Status::fail("the clipboard refused the contents");
  }
  return Status::ok();
}

class GtkTextClipboard final : public Clipboard {
 public:
  GtkTextClipboard() : main_(std::this_thread::get_id()) {
    g_signal_connect(board(), "owner-change",
                     G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer self) {
                       ++static_cast<GtkTextClipboard*>(self)->changes_;
                     }),
                     this);
  }

  Result<std::string> read_text() override {
    ClipboardText read = read_text_or_late(nullptr);
    if (read.found == TextFound::Text) return std::move(read.text);
    return Result<std::string>::fail(read.found == TextFound::NoText ? "the clipboard holds no text"
                                                                     : "the clipboard did not answer in time");
  }

  ClipboardText read_text_or_late(LateText late) override { return read_from(board(), std::move(late)); }

  Result<std::string> read_selection_text() override {
    ClipboardText read = read_from(primary(), nullptr);
    if (read.found == TextFound::Text) return std::move(read.text);
    return Result<std::string>::fail(read.found == TextFound::NoText ? "nothing with text is selected"
                                                                     : "the selection's owner did not answer in time");
  }

  std::optional<SourceSelection> read_source_selection(WindowId window) override {
    if (std::this_thread::get_id() == main_ || window == 0) return std::nullopt;
    SourceRead read;
    on_main([read, window] { start_source_read(read, window); });
    SourceSelection out;
    const auto holder = read.holder->wait();
    if (!holder) return std::nullopt;
    out.holder = *holder;
    if (out.holder != SelectionHolder::WindowsOwnClient) return out;
    const auto selection = read.selection->wait();
    if (!selection || selection->found != TextFound::Text || selection->text.empty()) return out;
    out.text = selection->text;
    const auto clipboard = read.clipboard->wait();
    out.clipboard = clipboard ? *clipboard : ClipboardText{TextFound::NoAnswer, {}};
    return out;
  }

  void hand_to_manager() override {
    if (std::this_thread::get_id() != main_) return;
    // Every form we offer; a no-op where we do not own the clipboard or no
    // manager runs.
    gtk_clipboard_set_can_store(board(), nullptr, 0);
    gtk_clipboard_store(board());
  }

  std::uint64_t owner_changes() override { return changes_.load(); }

 private:
  ClipboardText read_from(GtkClipboard* from, LateText late) {
    if (std::this_thread::get_id() == main_) {
      gchar* text = gtk_clipboard_wait_for_text(from);
      if (!text) return {TextFound::NoText, {}};
      ClipboardText out{TextFound::Text, text};
      g_free(text);
      return out;
    }
    auto pending = std::make_shared<Pending<ClipboardText>>();
    on_main([request = new TextRequest{pending, std::move(late), from, 0, nullptr}] {
      request_text(std::unique_ptr<TextRequest>(request));
    });
    if (auto answer = pending->wait()) return std::move(*answer);
    return {TextFound::NoAnswer, {}};
  }

 public:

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

  ContentsResult read_all(std::size_t max_bytes) override {
    const auto deadline = std::chrono::steady_clock::now() + kContentsTimeout;
    if (std::this_thread::get_id() == main_) return read_contents(max_bytes, deadline);
    auto pending = std::make_shared<Pending<ContentsResult>>();
    on_main([pending, max_bytes, deadline] { pending->give(read_contents(max_bytes, deadline)); });
    if (auto answer = pending->wait(kContentsTimeout)) return std::move(*answer);
    return ContentsResult::fail("the clipboard did not answer in time");
  }

  Status write_all(std::shared_ptr<const ClipboardContents> contents) override {
    auto ours = std::dynamic_pointer_cast<const GtkContents>(std::move(contents));
    if (!ours) return Status::fail("the contents come from another clipboard");
    if (std::this_thread::get_id() == main_) return offer_contents(std::move(ours));
    auto pending = std::make_shared<Pending<Status>>();
    on_main([pending, ours] { pending->give(offer_contents(ours)); });
    if (auto answer = pending->wait()) return std::move(*answer);
    return Status::fail("the clipboard did not answer in time");
  }

 private:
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
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace

std::unique_ptr<Clipboard> create_clipboard() {
  remember_display_name();
  return std::make_unique<GtkTextClipboard>();
}

}  // namespace kelvo::platform::linux_backend
