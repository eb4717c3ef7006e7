#include "shell/dispatcher.h"

#include <atomic>
#include <exception>
#include <limits>
#include <system_error>

#include "shell/handlers.h"
#include "shell/overlay.h"
#include "shell/runtime.h"
#include "state/state.h"

namespace kelvo::shell {

using nlohmann::json;
using platform::App;
using platform::Call;

namespace {

// Answers its call exactly once: the first answer wins, and a call that is
// dropped unanswered (a body that forgot, a task that never ran) is rejected.
class Reply {
 public:
  explicit Reply(std::shared_ptr<Call> call) : call_(std::move(call)) {}
  ~Reply() {
    if (!done_.exchange(true)) call_->reject("command " + call_->command() + " ended without an answer");
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  const std::string& command() const { return call_->command(); }
  const Call& call() const { return *call_; }
  void value(const json& v) {
    if (done_.exchange(true)) return;
    // A text that is not valid UTF-8 must not make the answer throw.
    call_->resolve(v.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  void error(std::string text) {
    if (!done_.exchange(true)) call_->reject(std::move(text));
  }

 private:
  std::shared_ptr<Call> call_;
  std::atomic<bool> done_{false};
};
using ReplyPtr = std::shared_ptr<Reply>;

// Runs f; an exception becomes the call's error instead of a lost answer.
template <class F>
void guarded(Reply& reply, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    reply.error("command " + reply.command() + " failed: " + e.what());
  } catch (...) {
    reply.error("command " + reply.command() + " failed");
  }
}

// The parsed argument object, or the rejection.
std::optional<json> parse_args(Reply& reply) {
  json args = json::parse(reply.call().args_json(), nullptr, false);
  if (args.is_discarded()) {
    reply.error("invalid args for command " + reply.command() + ": the arguments are not valid JSON");
    return std::nullopt;
  }
  if (!args.is_object()) {
    reply.error("invalid args for command " + reply.command() + ": the arguments are not a JSON object");
    return std::nullopt;
  }
  return args;
}

std::string found(const json& v) {
  if (v.is_null()) return "found null";
  if (v.is_number_float()) return "found a floating-point number";
  if (v.is_number_integer()) return "found an integer";
  return std::string("found ") + (v.is_object() || v.is_array() ? "an " : "a ") + v.type_name();
}

// The string under `key`, or nothing after rejecting the call.
std::optional<std::string> get_string(Reply& reply, const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) {
    reply.error(missing_key_error(reply.command(), key));
    return std::nullopt;
  }
  if (!it->is_string()) {
    reply.error(invalid_argument_error(reply.command(), key, "expected a string, " + found(*it)));
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The boolean under `key`, or nothing after rejecting the call.
std::optional<bool> get_bool(Reply& reply, const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) {
    reply.error(missing_key_error(reply.command(), key));
    return std::nullopt;
  }
  if (!it->is_boolean()) {
    reply.error(invalid_argument_error(reply.command(), key, "expected a boolean, " + found(*it)));
    return std::nullopt;
  }
  return it->get<bool>();
}

json text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

void answer_status(Reply& reply, const Status& s) {
  if (s) reply.value(nullptr);
  else reply.error(s.error());
}

void answer_text(Reply& reply, const Result<std::string>& r) {
  if (r) reply.value(*r);
  else reply.error(r.error());
}

void answer_ai(Reply& reply, const AiReply& out) {
  switch (out.kind) {
    case AiReply::Answer: reply.value(out.text); return;
    case AiReply::InvalidRequest:
      reply.error(invalid_argument_error(reply.command(), "request", out.text));
      return;
    case AiReply::Failed: reply.error(out.text); return;
  }
}

enum class Cmd {
  CallAi, CallAiRefine, CaptureSelection, PasteInSource, CheckNav, CheckShortcut, ShowOverlay,
  HideOverlay, RegisterHotkey, RegisterMouseHotkey, RestoreClipboard, CopyToClipboard,
  ProtectSecret, UnprotectSecret, HoldTriggers, CheckStorage,
};

std::optional<Cmd> lookup(const std::string& name) {
  static const std::pair<const char*, Cmd> table[] = {
      {"call_ai", Cmd::CallAi},
      {"call_ai_refine", Cmd::CallAiRefine},
      {"capture_selection", Cmd::CaptureSelection},
      {"paste_in_source", Cmd::PasteInSource},
      {"check_nav", Cmd::CheckNav},
      {"check_shortcut", Cmd::CheckShortcut},
      {"show_overlay", Cmd::ShowOverlay},
      {"hide_overlay", Cmd::HideOverlay},
      {"register_hotkey", Cmd::RegisterHotkey},
      {"register_mouse_hotkey", Cmd::RegisterMouseHotkey},
      {"restore_clipboard", Cmd::RestoreClipboard},
      {"copy_to_clipboard", Cmd::CopyToClipboard},
      {"protect_secret", Cmd::ProtectSecret},
      {"unprotect_secret", Cmd::UnprotectSecret},
      {"hold_triggers", Cmd::HoldTriggers},
      {"check_storage", Cmd::CheckStorage},
  };
  for (const auto& [n, c] : table)
    if (name == n) return c;
  return std::nullopt;
}

// Hands the task to the runtime; a task that cannot be started is answered
// with the reason.
void spawn_or_reject(TaskRuntime& rt, const ReplyPtr& reply, std::function<void()> task,
                     bool blocking) {
  try {
    if (blocking) rt.spawn_blocking(std::move(task));
    else rt.spawn(std::move(task));
  } catch (const std::exception& e) {
    reply->error("command " + reply->command() + " could not be started: " + e.what());
  }
}

// An asynchronous command: a worker reads the arguments (prepare answers
// and returns nothing when they are wrong), then the body runs on the
// blocking pool, so a body that blocks (a capture, the secret service)
// never holds a worker.
void run_async(TaskRuntime& rt, const ReplyPtr& reply,
               std::function<std::function<void()>()> prepare) {
  TaskRuntime* pool = &rt;
  spawn_or_reject(rt, reply, [pool, reply, prepare = std::move(prepare)] {
    guarded(*reply, [&] {
      auto body = prepare();
      if (!body) return;
      spawn_or_reject(*pool, reply, [reply, body = std::move(body)] { guarded(*reply, body); },
                      true);
    });
  }, false);
}

}  // namespace

std::string missing_key_error(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_argument_error(std::string_view command, std::string_view key,
                                   std::string_view explanation) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(explanation);
}

Result<std::optional<std::uint32_t>> read_count(const json& args, std::string_view key) {
  using R = Result<std::optional<std::uint32_t>>;
  const std::string k(key);
  auto it = args.find(k);
  if (it == args.end() || it->is_null()) return R(std::optional<std::uint32_t>{});
  const json& v = *it;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > kMax) return R::fail("expected an unsigned 32-bit integer, found a number above 4294967295");
    return R(std::optional<std::uint32_t>(static_cast<std::uint32_t>(n)));
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0) return R::fail("expected an unsigned 32-bit integer, found a negative number");
    if (static_cast<std::uint64_t>(n) > kMax)
      return R::fail("expected an unsigned 32-bit integer, found a number above 4294967295");
    return R(std::optional<std::uint32_t>(static_cast<std::uint32_t>(n)));
  }
  return R::fail("expected an unsigned 32-bit integer, " + found(v));
}

Dispatcher::Dispatcher(CommandBodies bodies, TaskRuntime& runtime)
    : bodies_(std::move(bodies)), runtime_(runtime) {}

bool Dispatcher::operator()(App& app, std::shared_ptr<Call> call) const {
  const auto cmd = lookup(call->command());
  if (!cmd) return false;
  auto reply = std::make_shared<Reply>(std::move(call));
  App* a = &app;

  switch (*cmd) {
    // On the runtime: the arguments are read inside the task.
    case Cmd::CallAi:
    case Cmd::CallAiRefine: {
      // A worker reads the arguments and starts the request; the answer comes
      // later, and no thread waits for it.
      auto body = *cmd == Cmd::CallAi ? bodies_.call_ai : bodies_.call_ai_refine;
      spawn_or_reject(runtime_, reply, [reply, body] {
        guarded(*reply, [&] {
          auto args = parse_args(*reply);
          if (!args) return;
          auto it = args->find("request");
          if (it == args->end()) return reply->error(missing_key_error(reply->command(), "request"));
          body(*it, [reply](AiReply out) { guarded(*reply, [&] { answer_ai(*reply, out); }); });
        });
      }, false);
      return true;
    }
    case Cmd::CaptureSelection: {
      auto body = bodies_.capture_selection;
      run_async(runtime_, reply, [reply, body, a]() -> std::function<void()> {
        return [reply, body, a] { answer_text(*reply, body(*a)); };
      });
      return true;
    }
    case Cmd::PasteInSource: {
      auto body = bodies_.paste_in_source;
      run_async(runtime_, reply, [reply, body, a]() -> std::function<void()> {
        return [reply, body, a] { answer_status(*reply, body(*a)); };
      });
      return true;
    }
    case Cmd::ProtectSecret:
    case Cmd::UnprotectSecret: {
      const bool protect = *cmd == Cmd::ProtectSecret;
      run_async(runtime_, reply, [reply, a, protect]() -> std::function<void()> {
        auto args = parse_args(*reply);
        if (!args) return {};
        auto text = get_string(*reply, *args, "text");
        if (!text) return {};
        return [reply, a, protect, t = std::move(*text)] {
          auto& store = a->secrets();
          answer_text(*reply, protect ? store.protect(t) : store.unprotect(t));
        };
      });
      return true;
    }

    // On the main thread, answered before returning.
    case Cmd::CheckNav:
      guarded(*reply, [&] { reply->value(text_or_null(check_nav())); });
      return true;
    case Cmd::CheckStorage:
      guarded(*reply, [&] {
        auto room = check_storage(app);
        if (!room) return reply->error(room.error());
        reply->value(*room);
      });
      return true;
    case Cmd::CheckShortcut:
      guarded(*reply, [&] { reply->value(SHORTCUT_TRIGGERED.exchange(false)); });
      return true;
    case Cmd::ShowOverlay:
      guarded(*reply, [&] {
        auto args = parse_args(*reply);
        if (!args) return;
        auto count = read_count(*args, "promptCount");
        if (!count) return reply->error(invalid_argument_error(reply->command(), "promptCount", count.error()));
        answer_status(*reply, show_overlay(app, *count));
      });
      return true;
    case Cmd::HideOverlay:
      guarded(*reply, [&] { answer_status(*reply, hide_overlay(app)); });
      return true;
    case Cmd::RegisterHotkey:
    case Cmd::RegisterMouseHotkey:
      guarded(*reply, [&] {
        auto args = parse_args(*reply);
        if (!args) return;
        auto hotkey = get_string(*reply, *args, "hotkey");
        if (!hotkey) return;
        answer_text(*reply, *cmd == Cmd::RegisterHotkey ? bodies_.register_hotkey(app, *hotkey)
                                                        : bodies_.register_mouse_hotkey(*hotkey));
      });
      return true;
    case Cmd::HoldTriggers:
      guarded(*reply, [&] {
        // Only the settings page's recorders hold the triggers.
        if (reply->call().window_label() != "main")
          return reply->error("Command " + reply->command() + " not allowed");
        auto args = parse_args(*reply);
        if (!args) return;
        auto hold = get_bool(*reply, *args, "hold");
        if (!hold) return;
        answer_status(*reply, bodies_.hold_triggers(app, *hold));
      });
      return true;
    case Cmd::RestoreClipboard:
      guarded(*reply, [&] {
        bodies_.restore_clipboard(app);
        reply->value(nullptr);
      });
      return true;
    case Cmd::CopyToClipboard:
      guarded(*reply, [&] {
        auto args = parse_args(*reply);
        if (!args) return;
        auto text = get_string(*reply, *args, "text");
        if (!text) return;
        answer_status(*reply, bodies_.copy_to_clipboard(app, *text));
      });
      return true;
  }
  return false;
}

}  // namespace kelvo::shell
