#include "app/run.h"

#include <cstdio>
#include <string>

#include "capture/capture.h"
#include "config/app_context.h"
#include "provider/provider.h"
#include "shell/handlers.h"
#include "base/log.h"
#include "shell/runtime.h"
#include "shell/setup.h"
#include "shell/startup.h"
#include "state/state.h"
#include "shell/tray_icon.h"

namespace kelvo::shell {

namespace {

void fail_line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// What setup needs of the application record, known once it is built.
struct ContextFacts {
  bool has_default_icon = false;
  std::string product_name = "Kelvo";
};

}  // namespace

CommandBodies default_command_bodies() {
  CommandBodies b;
  const auto ai_reply = [](provider::CallResult r) {
    return r ? AiReply{AiReply::Answer, std::move(*r)} : AiReply{AiReply::Failed, r.error()};
  };
  b.call_ai = [ai_reply](const nlohmann::json& request, AiDone done) {
    auto record = provider::read_ai_request(request);
    if (!record) return done(AiReply{AiReply::InvalidRequest, record.error()});
    provider::start_call_ai(*record, [done, ai_reply](provider::CallResult r) { done(ai_reply(std::move(r))); });
  };
  b.call_ai_refine = [ai_reply](const nlohmann::json& request, AiDone done) {
    auto record = provider::read_ai_refine_request(request);
    if (!record) return done(AiReply{AiReply::InvalidRequest, record.error()});
    provider::start_call_ai_refine(*record,
                                   [done, ai_reply](provider::CallResult r) { done(ai_reply(std::move(r))); });
  };
  b.capture_selection = capture::capture_selection_blocking;
  b.paste_in_source = capture::paste_in_source_blocking;
  b.register_hotkey = capture::register_hotkey;
  b.register_mouse_hotkey = capture::register_mouse_hotkey;
  b.hold_triggers = capture::hold_triggers;
  b.restore_clipboard = capture::restore_clipboard;
  b.copy_to_clipboard = capture::copy_to_clipboard;
  return b;
}

bool dispatch_command(platform::App& app, std::shared_ptr<platform::Call> call) {
  // Never destroyed, like the runtime it runs on.
  static const Dispatcher* dispatcher = new Dispatcher(default_command_bodies(), runtime());
  return (*dispatcher)(app, std::move(call));
}

int run_with(platform::ShellBuilder& builder, RunInputs inputs) {
  static StoredClipboard* stored = new StoredClipboard;
  // The shell's handle, kept alive past its loop, for the clipboard's last words.
  static platform::App* running = nullptr;
  auto facts = std::make_shared<ContextFacts>();
  auto log_directory = std::move(inputs.log_directory);

  register_services(
      builder, *stored,
      {on_second_instance, dispatch_command, capture::on_global_shortcut,
       [facts, log_directory](platform::App& app) {
         running = &app;
         SetupConfig config;
         config.start_log = [facts, log_directory] {
           return kelvo::log::start(log_directory(), facts->product_name + ".log");
         };
         config.start_mouse_trigger = capture::start_mouse_trigger;
         config.end_trigger_hold = capture::end_trigger_hold;
         config.has_default_icon = facts->has_default_icon;
         config.tray_icon_png = TRAY_ICON_PNG;
         return setup_app(app, config);
       }});

  config::AppContextResult built;
  Status started = run_on_thread_with_stack(kStartupThreadName, kStartupStackBytes,
                                            [&] { inputs.build_context(std::move(inputs.assets), built); });
  if (!started) {
    fail_line(started.error());
    return kExitFailure;
  }
  if (!built) {
    fail_line("the generated application context failed during its creation: " + built.error);
    return kExitFailure;
  }
  facts->has_default_icon = built.context->default_window_icon.has_value();
  if (!built.context->package.name.empty()) facts->product_name = built.context->package.name;

  Result<int> ran = builder.run(std::make_unique<config::AppContext>(std::move(*built.context)));
  if (running) capture::end_of_program(*running);
  if (!ran) {
    fail_line("error while running the application: " + ran.error());
    return kExitFailure;
  }
  return *ran;
}


}  // namespace kelvo::shell
