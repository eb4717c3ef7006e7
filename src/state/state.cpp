/*
 * Builds each text store as a function-local static on first use, and keeps the stored clipboard
 * record as an atomic pointer that stays null until registered.
 */
#include "state/state.h"

namespace kelvo {

TextStore& CURRENT_HOTKEY() {
  static TextStore store(DEFAULT_HOTKEY);
  return store;
}
TextStore& PENDING_NAV() {
  static TextStore store;
  return store;
}
TextStore& LAST_RESULT() {
  static TextStore store;
  return store;
}

namespace {
std::atomic<StoredClipboard*> g_stored{nullptr};
}
StoredClipboard* stored_clipboard() { return g_stored.load(); }
void register_stored_clipboard(StoredClipboard* record) { g_stored.store(record); }

}  // namespace kelvo
