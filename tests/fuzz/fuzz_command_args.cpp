// The command dispatcher's argument readers, with the provider's request readers
// behind call_ai and call_ai_refine. First byte: the command; the rest: the
// argument object's JSON text as the page sent it. Every call taken is answered
// exactly once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fakes.h"
#include "provider/records.h"
#include "shell/dispatcher.h"
#include "shell/runtime.h"

namespace {

using kelvo::shell::AiDone;
using kelvo::shell::AiReply;

template <class Record>
AiReply read(const kelvo::Result<Record>& record) {
  return record ? AiReply{AiReply::Answer, record->provider} : AiReply{AiReply::InvalidRequest, record.error()};
}

kelvo::shell::CommandBodies reader_bodies() {
  kelvo::shell::CommandBodies b;
  b.call_ai = [](const nlohmann::json& r, AiDone done) { done(read(kelvo::provider::read_ai_request(r))); };
  b.call_ai_refine = [](const nlohmann::json& r, AiDone done) {
    done(read(kelvo::provider::read_ai_refine_request(r)));
  };
  b.capture_selection = [](kelvo::platform::App&) { return kelvo::Result<std::string>("text"); };
  b.paste_in_source = [](kelvo::platform::App&) { return kelvo::Status(); };
  b.register_hotkey = [](kelvo::platform::App&, std::string_view h) { return kelvo::Result<std::string>(std::string(h)); };
  b.register_mouse_hotkey = [](std::string_view h) { return kelvo::Result<std::string>(std::string(h)); };
  b.restore_clipboard = [](kelvo::platform::App&) {};
  b.copy_to_clipboard = [](kelvo::platform::App&, std::string_view) { return kelvo::Status(); };
  b.hold_triggers = [](kelvo::platform::App&, bool) { return kelvo::Status(); };
  return b;
}

const char* const kCommands[] = {
    "call_ai",          "call_ai_refine",   "capture_selection", "paste_in_source", "check_nav",
    "check_shortcut",   "show_overlay",     "hide_overlay",      "register_hotkey", "register_mouse_hotkey",
    "restore_clipboard", "copy_to_clipboard", "protect_secret",  "unprotect_secret", "hold_triggers", "check_storage"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* app = [] {
    auto* a = new kelvo::test::FakeApp;
    a->add_window("overlay");
    return a;
  }();
  static auto* runtime = new kelvo::shell::TaskRuntime(2, 4);
  static auto* dispatch = new kelvo::shell::Dispatcher(reader_bodies(), *runtime);
  if (size < 1) return 0;
  app->journal.clear();  // the fake records every window operation
  const std::string command = kCommands[data[0] % std::size(kCommands)];
  auto call = std::make_shared<kelvo::test::FakeCall>(command, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!(*dispatch)(*app, call)) __builtin_trap();
  if (!call->wait() || call->answers() != 1) __builtin_trap();
  return 0;
}
