#pragma once
// Process-wide values shared by the triggers, the capture and the commands.
// Atomics are sequentially consistent; each text store has its own lock, and
// no lock is held while another is taken.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace kelvo {

// A string behind its own mutex.
class TextStore {
 public:
  explicit TextStore(std::string initial = {}) : text_(std::move(initial)) {}
  std::string get() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void set(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  // Returns the text and leaves the store empty.
  std::string take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, {});
  }
  std::mutex& mutex() const { return mu_; }
  std::string& text_locked() { return text_; }  // only while mutex() is held

 private:
  mutable std::mutex mu_;
  std::string text_;
};

inline constexpr const char* DEFAULT_HOTKEY = "Ctrl+Shift+Alt+K";

inline std::atomic<platform::WindowId> SOURCE_WINDOW{0};
inline std::atomic<bool> SHORTCUT_TRIGGERED{false};
inline std::atomic<bool> MOUSE_TRIGGER_PENDING{false};
inline std::atomic<std::uint32_t> MOUSE_BUTTON{0};
inline std::atomic<std::uint32_t> MOUSE_MODIFIERS{0};
// The overlay is shown for an opening: set by the triggers and show_overlay,
// cleared by hide_overlay.
inline std::atomic<bool> OVERLAY_OPEN{false};
// True while a recorder of the settings page records: neither trigger fires.
inline std::atomic<bool> TRIGGERS_HELD{false};

// Lazily created on first use, like any function-local static.
// CURRENT_HOTKEY holds the accelerator text really registered with the hotkey
// service. Setup empties it when the default hotkey cannot be parsed or
// registered: an empty text means no hotkey is in force, so register_hotkey
// must register a requested text (and unregister nothing) rather than answer
// it as already in force.
TextStore& CURRENT_HOTKEY();
TextStore& PENDING_NAV();
TextStore& LAST_RESULT();

// The clipboard text the last capture set aside. Null until the run step
// registers it.
using StoredClipboard = TextStore;
StoredClipboard* stored_clipboard();
void register_stored_clipboard(StoredClipboard* record);

}  // namespace kelvo
