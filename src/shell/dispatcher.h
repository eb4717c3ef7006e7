#pragma once
// The one handler of the pages' own commands: matches the name, reads the
// arguments, runs the body on the right thread and answers the call once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace kelvo::shell {

class TaskRuntime;

// What a provider command gives back: the request record was refused (text is
// the reader's explanation), or the command ran (answer or error text).
struct AiReply {
  enum Kind { Answer, Failed, InvalidRequest } kind = Failed;
  std::string text;
};

// Takes a provider command's reply, once, from whichever thread the call ends on.
using AiDone = std::function<void(AiReply)>;

// The bodies behind the command names. The shell's own (check_nav,
// check_shortcut, show_overlay, hide_overlay) are not among them.
struct CommandBodies {
  // Start the request and return: the call waits for its answer without
  // holding a thread.
  std::function<void(const nlohmann::json& request, AiDone done)> call_ai;
  std::function<void(const nlohmann::json& request, AiDone done)> call_ai_refine;
  std::function<Result<std::string>(platform::App&)> capture_selection;  // blocking
  std::function<Status(platform::App&)> paste_in_source;                 // blocking
  std::function<Result<std::string>(platform::App&, std::string_view)> register_hotkey;
  std::function<Result<std::string>(std::string_view)> register_mouse_hotkey;
  std::function<Status(platform::App&, bool hold)> hold_triggers;  // main window only
  std::function<void(platform::App&)> restore_clipboard;
  std::function<Status(platform::App&, std::string_view)> copy_to_clipboard;
};

// The shell's rejections.
std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view command, std::string_view key,
                                   std::string_view explanation);

// Reads an optional unsigned 32-bit count: absent or null give no count.
// Fails with the explanation of a value that is not one.
Result<std::optional<std::uint32_t>> read_count(const nlohmann::json& args, std::string_view key);

class Dispatcher {
 public:
  Dispatcher(CommandBodies bodies, TaskRuntime& runtime);
  // Called on the main thread. False for a name that is not one of Kelvo's
  // commands (compared exactly); such a call is left unanswered.
  bool operator()(platform::App& app, std::shared_ptr<platform::Call> call) const;

 private:
  CommandBodies bodies_;
  TaskRuntime& runtime_;
};

}  // namespace kelvo::shell
