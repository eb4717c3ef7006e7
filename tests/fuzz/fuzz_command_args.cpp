// The command dispatcher's argument readers, with the provider's request readers
// behind call_ai and call_ai_refine. First byte: the command; the rest: the
// argument object's JSON text as the page sent it. Every call taken is answered
// exactly once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/commands.h"
#include "fakes.h"
#include "provider/records.h"
#include "shell/dispatcher.h"
#include "shell/runtime.h"

namespace {

using kelvo::Result;
using kelvo::Status;
using kelvo::platform::App;
using kelvo::shell::Done;

// The program's registrations, with bodies that reach no capture, hotkey or provider.
kelvo::shell::Registry reader_commands() {
  kelvo::shell::Registry r = kelvo::shell::kelvo_commands();
  r.replace("call_ai", [](App&, const kelvo::provider::AiRequest& q, Done done) { done(Result<std::string>(q.provider)); });
  r.replace("call_ai_refine",
            [](App&, const kelvo::provider::AiRefineRequest& q, Done done) { done(Result<std::string>(q.provider)); });
  r.replace("capture_selection", [](App&) { return Result<std::string>("text"); });
  r.replace("paste_in_source", [](App&) { return Status(); });
  r.replace("register_hotkey", [](App&, std::string_view h) { return Result<std::string>(std::string(h)); });
  r.replace("register_mouse_hotkey", [](App&, std::string_view h) { return Result<std::string>(std::string(h)); });
  r.replace("restore_clipboard", [](App&) {});
  r.replace("copy_to_clipboard", [](App&, std::string_view) { return Status(); });
  r.replace("hold_triggers", [](App&, bool) { return Status(); });
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* app = [] {
    auto* a = new kelvo::test::FakeApp;
    a->add_window("overlay");
    return a;
  }();
  static auto* runtime = new kelvo::shell::TaskRuntime(2, 4);
  static auto* commands = new std::vector<std::string>(kelvo::shell::kelvo_commands().names());
  static auto* dispatch = new kelvo::shell::Dispatcher(reader_commands(), *runtime);
  if (size < 1) return 0;
  app->journal.clear();  // the fake records every window operation
  const std::string& command = (*commands)[data[0] % commands->size()];
  auto call = std::make_shared<kelvo::test::FakeCall>(command, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!(*dispatch)(*app, call)) __builtin_trap();
  if (!call->wait() || call->answers() != 1) __builtin_trap();
  return 0;
}
