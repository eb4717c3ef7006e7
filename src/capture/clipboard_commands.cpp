// Paste-back and the clipboard commands.
#include <string>

#include "capture/capture.h"
#include "capture/internal.h"
#include "state/state.h"

namespace kelvo::capture {

using platform::App;
using platform::Key;

Status copy_to_clipboard(App& app, std::string_view text) {
  Status written = app.clipboard().write_text(text);
  if (!written) return written;
  forget_captured_selection();
  keep_clipboard_as_written();
  LAST_RESULT().set(std::string(text));
  return Status::ok();
}

void restore_clipboard(App& app) {
  StoredClipboard* stored = stored_clipboard();
  if (!stored) return;
  // Nothing known to write yet: "" would take the clipboard from its owner.
  if (restore_when_it_answers(app.clipboard())) return;
  // The capture took the selection without touching the clipboard: writing
  // the text back would take the clipboard, and its other forms, from its owner.
  if (clipboard_left_with_owner()) return;
  const std::string text = stored->get();
  (void)put_back_clipboard(app.clipboard(), text, set_aside_contents());
  forget_captured_selection();
  keep_clipboard_as_written();
}

Status paste_in_source(App& app, Sleeper& sleeper) {
  platform::Desktop& desktop = app.desktop();
  // The overlay is done: keys typed from now on belong to the source.
  desktop.drop_held_keys();
  const platform::WindowId source = SOURCE_WINDOW.load();
  // Ctrl+V into whatever window happens to have the focus would paste the
  // answer into the wrong place.
  if (source == 0) return Status::fail("No source window to paste into");
  if (!desktop.window_exists(source)) return Status::fail("The source window no longer exists");
  desktop.set_foreground_window(source);
  sleeper.sleep_ms(150);
  if (desktop.foreground_window() != source)
    return Status::fail("The source window did not take the focus");

  auto created = desktop.create_keyboard();
  if (!created) return Status::fail(created.error());
  platform::KeyboardSimulator& keys = **created;
  if (Status s = keys.press(Key::Control); !s) return s;
  if (Status s = keys.click(Key::V); !s) return s;
  return keys.release(Key::Control);
}

Status paste_in_source_blocking(App& app) { return paste_in_source(app, real_sleeper()); }

}  // namespace kelvo::capture
