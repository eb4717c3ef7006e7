// The command bridge: each view's script message handler with reply. A page
// posts {"cmd", "args"} as JSON text and gets back {"ok": value} or
// {"err": text}. The calling window is the view's own, never what the page
// says; only the app's own origin is answered. Nothing here logs arguments
// or replies.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>

#include "platform/linux/app_gtk.h"
#include "platform/linux/bridge_message.h"

namespace kelvo::platform::linux_backend {
namespace {
using nlohmann::json;
// The name the handler is registered under, and the detail of the signal that attach_bridge
// connects to. A page reaches it as window.webkit.messageHandlers under this name.
constexpr const char* kHandler = "kelvo";

// Compact output with no indentation. Invalid UTF-8 inside strings is replaced instead of raising
// an exception, so dumping text that came from a page cannot throw here.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
// The two reply shapes a page receives. Success wraps any JSON value under "ok", and null is used
// for operations that have no result. Failure wraps the error text under "err".
std::string ok_envelope(const json& value) { return dump(json{{"ok", value}}); }
std::string err_envelope(std::string_view text) { return dump(json{{"err", std::string(text)}}); }

// The reply channel of one message; used on the main thread only.
struct ReplyChannel {
  // A reference taken in on_message. send gives it back, so among all copies of one channel only
  // one may ever be sent.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Hands the envelope to the page as a JS string, then drops both references the channel holds.
  // After a send, no copy of this channel may be used again.
  void send(const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// A program command handed to the app's command handler as a Call. The handler may keep it and
// answer later from any thread. Only the first resolve or reject reaches the page, and later ones
// are ignored.
class PageCall : public Call {
 public:
  PageCall(std::string command, std::string args, std::string label, ReplyChannel channel)
      : command_(std::move(command)), args_(std::move(args)), label_(std::move(label)),
        channel_(channel) {}
  // If the last owner drops the call without answering, the page still gets an error, so its
  // pending call does not wait forever.
  ~PageCall() override {
    if (!answered_) answer(err_envelope("Command " + command_ + " ended without an answer"));
  }
  const std::string& command() const override { return command_; }
  const std::string& args_json() const override { return args_; }
  const std::string& window_label() const override { return label_; }
  // The handler answers with JSON text. Parsing with exceptions turned off yields a discarded
  // value for bad text, and that becomes an error reply instead of an ok.
  void resolve(std::string json_value) override {
    json value = json::parse(json_value, nullptr, false);
    if (value.is_discarded())
      answer(err_envelope("Command " + command_ + " gave an invalid reply"));
    else
      answer(ok_envelope(value));
  }
  void reject(std::string error) override { answer(err_envelope(error)); }

 private:
  void answer(std::string envelope) {
    // exchange checks and sets the flag in one atomic step. Two threads answering at once
    // therefore send a single reply and release the channel's references once.
    if (answered_.exchange(true)) return;
    ReplyChannel channel = channel_;
    // Off the main thread, the send is posted to it with copies of the channel and the envelope,
    // because the channel is used on the main thread only.
    if (on_main_thread())
      channel.send(envelope);
    else
      post_to_main([channel, envelope = std::move(envelope)]() mutable { channel.send(envelope); });
  }
  std::string command_, args_, label_;
  ReplyChannel channel_;
  std::atomic<bool> answered_{false};
};

struct Reader {
  const json& args;
  const std::string& cmd;
  Result<std::string> string(const char* key) const {
    auto it = args.find(key);
    if (it == args.end()) return Result<std::string>::fail(
        "command " + cmd + " missing required key " + key);
    if (!it->is_string())
      return Result<std::string>::fail("invalid args `" + std::string(key) + "` for command " +
                                       cmd + ": expected a string");
    return it->get<std::string>();
  }
  // Reads a window dimension from a JSON number in the range 1 to 100000.
  Result<std::uint32_t> size(const char* key) const {
    auto it = args.find(key);
    if (it == args.end()) return Result<std::uint32_t>::fail(
        "command " + cmd + " missing required key " + key);
    // Non-numbers become -1 so that they fail the same range check. NaN fails too, because every
    // comparison with NaN is false.
    double v = it->is_number() ? it->get<double>() : -1;
    if (!(v >= 1 && v <= 100000))
      return Result<std::uint32_t>::fail("invalid args `" + std::string(key) + "` for command " +
                                         cmd + ": expected a positive size");
    // Rounds to the nearest whole number: 1.4 gives 1, and 99.5 gives 100.
    return std::uint32_t(v + 0.5);
  }
  // The payload of an event: any JSON value, null when absent.
  std::string payload() const {
    auto it = args.find("payload");
    return it == args.end() ? "null" : dump(*it);
  }
};

// The shell's own operations, already checked against the permission table.
// Answers an envelope.
std::string shell_operation(AppGtk& app, WindowGtk& caller, const std::string& key,
                            const json& args) {
  Reader r{args, key};
  auto fail = [](const std::string& text) { return err_envelope(text); };
  // Maps a Status to {"ok": null} on success, or to an error carrying its text.
  auto done = [](const Status& s) { return s ? ok_envelope(nullptr) : err_envelope(s.error()); };

  if (key == "event:listen" || key == "event:unlisten") {
    auto event = r.string("event");
    if (!event) return fail(event.error());
    if (event->empty()) return fail("event names must not be empty");
    if (key == "event:listen") caller.listen(*event);
    else caller.unlisten(*event);
    return ok_envelope(nullptr);
  }
  if (key == "event:emit" || key == "event:emit_to") {
    auto event = r.string("event");
    if (!event) return fail(event.error());
    if (event->empty()) return fail("event names must not be empty");
    std::string target;
    if (key == "event:emit_to") {
      auto t = r.string("target");
      if (!t) return fail(t.error());
      target = *t;
    }
    app.deliver_event(target, *event, r.payload());
    return ok_envelope(nullptr);
  }
  // rfind with start position 0 only matches at the front, so this is a starts-with test.
  if (key.rfind("window:", 0) == 0) {
    // A page works on its own window unless it names another.
    std::shared_ptr<WindowGtk> target;
    // A given "label" must be a string naming a known window. Otherwise the error names that
    // label.
    if (args.contains("label")) {
      auto label = r.string("label");
      if (!label) return fail(label.error());
      target = app.window_gtk(*label);
      if (!target) return fail("window not found: " + *label);
    } else {
      // Looks the caller up again by its label to get a shared owner. If it is no longer
      // registered, the check below refuses the call.
      target = app.window_gtk(caller.label());
    }
    if (!target) return fail("window not found");
    if (key == "window:show") return done(target->show());
    if (key == "window:hide") return done(target->hide());
    if (key == "window:center") return done(target->center());
    if (key == "window:set_focus") return done(target->focus());
    // Width and height are read only after the window is found, so a missing window is reported
    // before any bad size.
    if (key == "window:set_size") {
      auto w = r.size("width");
      if (!w) return fail(w.error());
      auto h = r.size("height");
      if (!h) return fail(h.error());
      return done(target->set_size(*w, *h));
    }
  }
  if (key.rfind("autostart:", 0) == 0) {
    Autostart* autostart = app.services().autostart.get();
    if (!autostart) return fail("launch at login is not set up");
    if (key == "autostart:enable") return done(autostart->enable());
    if (key == "autostart:disable") return done(autostart->disable());
    if (key == "autostart:is_enabled") {
      auto on = autostart->is_enabled();
      return on ? ok_envelope(*on) : err_envelope(on.error());
    }
  }
  if (key == "clipboard:read_text") {
    auto text = app.clipboard().read_text();
    return text ? ok_envelope(*text) : err_envelope(text.error());
  }
  if (key == "clipboard:write_text") {
    auto text = r.string("text");
    if (!text) return fail(text.error());
    return done(app.clipboard().write_text(*text));
  }
  // Granted but used by no page.
  return fail("Command " + key + " is not supported");
}

// Allocated once per attached view. The signal's destroy notify deletes it when the handler is
// disconnected.
struct BridgeBinding {
  AppGtk* app;
  WindowGtk* window;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* binding = static_cast<BridgeBinding*>(data);
  AppGtk& app = *binding->app;
  WindowGtk& window = *binding->window;
  // Takes references to the reply and the JS context right away, since a PageCall may answer after
  // this handler returns. Each path below ends in exactly one send, either directly or through
  // PageCall's answered flag.
  ReplyChannel channel{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};

  std::optional<BridgeMessage> message;
  // Only string posts are read. Any other JS value leaves message empty and gets the
  // invalid-message error.
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = read_bridge_message(text);
    g_free(text);
  }
  if (!message) {
    channel.send(err_envelope("invalid bridge message"));
    return TRUE;
  }
  std::string cmd = std::move(message->cmd);
  json args = std::move(message->args);

  // The URI loaded in the view decides whether the call is answered, not anything the message
  // says. The trailing "/" keeps a URI whose host merely begins with the same text from matching.
  const char* uri = window.view() ? webkit_web_view_get_uri(window.view()) : nullptr;
  std::string origin = std::string(kOrigin) + "/";
  bool local = uri && std::strncmp(uri, origin.c_str(), origin.size()) == 0;
  if (!local) {
    channel.send(err_envelope("Command " + cmd + " refused: the page is not the app's own"));
    return TRUE;
  }

  // The program's own commands are plain names; "area:operation" is the shell's.
  if (cmd.find(':') != std::string::npos) {
    // With no allowed function configured, every shell command is refused.
    if (!app.config().allowed || !app.config().allowed(cmd, window.label())) {
      std::string text = app.config().refusal ? app.config().refusal(cmd)
                                              : "Command " + cmd + " not allowed";
      channel.send(err_envelope(text));
      return TRUE;
    }
    channel.send(shell_operation(app, window, cmd, args));
    return TRUE;
  }

  // The arguments are serialised back to text for the handler, along with the view's own window
  // label.
  auto call = std::make_shared<PageCall>(cmd, dump(args), window.label(), channel);
  auto& handler = app.services().command_handler;
  // A missing handler, or one that returns false, is answered through reject, so the call's
  // answered flag is set and its destructor sends nothing more.
  if (!handler || !handler(app, call)) call->reject("Command " + cmd + " not found");
  // Returning TRUE tells WebKit that this handler takes charge of the reply.
  return TRUE;
}
}  // namespace

void attach_bridge(AppGtk& app, WindowGtk& window, WebKitUserContentManager* content) {
  // Freed by the destroy notify passed to g_signal_connect_data, not here.
  auto* binding = new BridgeBinding{&app, &window};
  std::string signal = std::string("script-message-with-reply-received::") + kHandler;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_message), binding,
                        [](gpointer p, GClosure*) { delete static_cast<BridgeBinding*>(p); },
                        GConnectFlags(0));
  // Registers the handler with replies in the default script world; a null world name selects it.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                         nullptr);
}

}  // namespace kelvo::platform::linux_backend
