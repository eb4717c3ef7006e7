#pragma once
// Factories of the input services, for the Linux application object.
#include <functional>
#include <memory>

#include "platform/platform.h"

namespace kelvo::platform::linux_backend {

// Each is created on the GTK main thread after gtk_init.
std::unique_ptr<Clipboard> create_clipboard();
std::unique_ptr<Desktop> create_desktop();
// on_key is called on the main thread for each press and release.
std::unique_ptr<HotkeyService> create_hotkeys(
    std::function<void(const Shortcut&, KeyState)> on_key);
// Kelvo's own top-level windows, by X id: noted on the main thread when each
// is realized, asked from any thread without a lock.
void note_own_window(WindowId xid);
bool is_own_window_id(WindowId xid);
// Created on, and used from, the hook thread only.
std::unique_ptr<MouseHook> create_mouse_hook();

}  // namespace kelvo::platform::linux_backend
