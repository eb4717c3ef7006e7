/*
 * Builds the table of commands the page can call: for each, the windows allowed to call it, where
 * it runs, how its argument is read and its body. Blocking is given to the capture, paste and
 * secret-service bodies, which wait for their work. Worker is given to the provider calls, which
 * only start their work and pass `done` on. Main is given to the others. The argument readers name
 * the JSON field each body receives, such as "request", "hotkey" or "promptCount".
 */
#include "app/commands.h"

#include "capture/capture.h"
#include "provider/provider.h"
#include "provider/records.h"
#include "shell/handlers.h"
#include "shell/overlay.h"
#include "state/state.h"

namespace kelvo::shell {

using nlohmann::json;
using platform::App;

// Every command but hold_triggers gets this same default-constructed window set.
Registry kelvo_commands() {
  const Windows every_window;
  Registry r;
  // The provider's requests: a worker reads the record and starts the call,
  // and no thread waits for the answer.
  r.add("call_ai", every_window, Runs::Worker, record_arg("request", provider::read_ai_request),
        [](App&, const provider::AiRequest& request, Done done) {
          // done is moved into the call, so the reply goes out whenever start_call_ai invokes it,
          // not when this body returns.
          provider::start_call_ai(request, std::move(done));
        });
  r.add("call_ai_refine", every_window, Runs::Worker,
        record_arg("request", provider::read_ai_refine_request),
        [](App&, const provider::AiRefineRequest& request, Done done) {
          provider::start_call_ai_refine(request, std::move(done));
        });
  r.add("capture_selection", every_window, Runs::Blocking, no_args(),
        capture::capture_selection_blocking);
  r.add("paste_in_source", every_window, Runs::Blocking, no_args(),
        capture::paste_in_source_blocking);
  r.add("check_nav", every_window, Runs::Main, no_args(), [](App&) {
    // An empty target becomes JSON null, so the page sees null rather than an empty string.
    const std::string target = check_nav();
    return target.empty() ? json(nullptr) : json(target);
  });
  r.add("check_shortcut", every_window, Runs::Main, no_args(),
        [](App&) { return SHORTCUT_TRIGGERED.exchange(false); });
  r.add("show_overlay", every_window, Runs::Main, count_arg("promptCount"), show_overlay);
  r.add("hide_overlay", every_window, Runs::Main, no_args(), hide_overlay);
  r.add("register_hotkey", every_window, Runs::Main, text_arg("hotkey"), capture::register_hotkey);
  // The lambda drops App because register_mouse_hotkey takes only the hotkey text.
  r.add("register_mouse_hotkey", every_window, Runs::Main, text_arg("hotkey"),
        [](App&, std::string_view hotkey) { return capture::register_mouse_hotkey(hotkey); });
  r.add("restore_clipboard", every_window, Runs::Main, no_args(), capture::restore_clipboard);
  r.add("copy_to_clipboard", every_window, Runs::Main, text_arg("text"),
        capture::copy_to_clipboard);
  // The secret service may block.
  r.add("protect_secret", every_window, Runs::Blocking, text_arg("text"),
        [](App& app, std::string_view text) { return app.secrets().protect(text); });
  r.add("unprotect_secret", every_window, Runs::Blocking, text_arg("text"),
        [](App& app, std::string_view text) { return app.secrets().unprotect(text); });
  // Only the settings page's recorders hold the triggers.
  r.add("hold_triggers", {"main"}, Runs::Main, bool_arg("hold"), capture::hold_triggers);
  r.add("check_storage", every_window, Runs::Main, no_args(), check_storage);
  return r;
}

}  // namespace kelvo::shell
