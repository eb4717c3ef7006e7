// The command bridge: each view's script message handler with reply. A page
// posts {"cmd", "args"} as JSON text and gets back {"ok": value} or
// {"err": text}. The calling window is the view's own, never what the page
// says; only the app's own origin is answered. Nothing here logs arguments
// or replies.
#include <nlohmann/json.hpp>

#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "platform/linux/shell/app_gtk.h"
#include "platform/linux/bridge/bridge_message.h"
#include "platform/linux/bridge/operations.h"

namespace kelvo::platform::linux_backend {
namespace {
using nlohmann::json;
constexpr const char* kHandler = "kelvo";

class PageCall : public Call {
 public:
  PageCall(std::string command, std::string args, std::string label, ReplyChannel channel)
      : command_(std::move(command)), args_(std::move(args)), label_(std::move(label)),
        channel_(channel) {}
  ~PageCall() override {
    if (!answered_) answer(err_envelope("Command " + command_ + " ended without an answer"));
  }
  const std::string& command() const override { return command_; }
  const std::string& args_json() const override { return args_; }
  const std::string& window_label() const override { return label_; }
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
    if (answered_.exchange(true)) return;
    ReplyChannel channel = channel_;
    if (on_main_thread())
      channel.send(envelope);
    else
      post_to_main([channel, envelope = std::move(envelope)]() mutable { channel.send(envelope); });
  }
  std::string command_, args_, label_;
  ReplyChannel channel_;
  std::atomic<bool> answered_{false};
};

}  // namespace

namespace {
struct BridgeBinding {
  AppGtk* app;
  WindowGtk* window;
  std::string key;  // carried by the main frame's calls only
};

// A string's length as the script engine has it, without a copy of the string.
double string_length(JSCValue* value) {
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const double n = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
  g_object_unref(length);
  return n;
}

std::string oversized_message(double length) {
  return "bridge message refused: it is " + std::to_string(std::uint64_t(length)) +
         " characters long, and a message may have at most " + std::to_string(kMaxBridgeMessage);
}

// The web process's frame guard takes the handler away from every frame but
// the main one, when it loads. Whether or not it did, the main frame's calls
// are told apart here: a script that runs in the main frame alone wraps the
// handler so that each call carries a key of this view, which no other frame
// can read; a frame's own handler sends no key and is refused.
std::string new_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += std::size_t(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) key += {hex[b >> 4], hex[b & 15]};
  return key;
}

std::string main_frame_script(const std::string& key) {
  return "(() => { const ns = Object.getPrototypeOf(window.webkit);"
         " const own = window.webkit.messageHandlers." + std::string(kHandler) + ";"
         " if (!ns || !own) return;"
         " const post = own.postMessage.bind(own), key = '" + key + "';"
         " const handlers = { " + kHandler + ": { postMessage: (message) => post([key, message]) } };"
         " Object.defineProperty(ns, 'messageHandlers', { get: () => handlers }); })()";
}

// What the main frame sent: the second of [key, message]; null for anything else.
JSCValue* from_main_frame(JSCValue* posted, const std::string& key) {
  if (!jsc_value_is_array(posted)) return nullptr;
  g_autoptr(JSCValue) first = jsc_value_object_get_property_at_index(posted, 0);
  g_autoptr(JSCValue) length = jsc_value_object_get_property(posted, "length");
  if (jsc_value_to_int32(length) != 2 || !jsc_value_is_string(first)) return nullptr;
  g_autofree gchar* sent = jsc_value_to_string(first);
  if (key != sent) return nullptr;
  return jsc_value_object_get_property_at_index(posted, 1);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* posted, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* binding = static_cast<BridgeBinding*>(data);
  AppGtk& app = *binding->app;
  WindowGtk& window = *binding->window;
  ReplyChannel channel{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(posted)))};
  g_autoptr(JSCValue) value = from_main_frame(posted, binding->key);
  if (!value) {
    channel.send(err_envelope("Bridge call refused: it did not come from the page's main frame"));
    return TRUE;
  }

  std::optional<BridgeMessage> message;
  if (jsc_value_is_string(value)) {
    if (const double length = string_length(value); length > double(kMaxBridgeMessage)) {
      channel.send(err_envelope(oversized_message(length)));
      return TRUE;
    }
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

  const char* uri = window.view() ? webkit_web_view_get_uri(window.view()) : nullptr;
  std::string origin = std::string(kOrigin) + "/";
  bool local = uri && std::strncmp(uri, origin.c_str(), origin.size()) == 0;
  if (!local) {
    channel.send(err_envelope("Command " + cmd + " refused: the page is not the app's own"));
    return TRUE;
  }

  // The program's own commands are plain names; "area:operation" is the shell's.
  if (cmd.find(':') != std::string::npos) {
    if (!app.config().allowed || !app.config().allowed(cmd, window.label())) {
      std::string text = app.config().refusal ? app.config().refusal(cmd)
                                              : "Command " + cmd + " not allowed";
      channel.send(err_envelope(text));
      return TRUE;
    }
    shell_operation(app, window, cmd, args, channel);
    return TRUE;
  }

  auto call = std::make_shared<PageCall>(cmd, dump(args), window.label(), channel);
  auto& handler = app.services().command_handler;
  if (!handler || !handler(app, call)) call->reject("Command " + cmd + " not found");
  return TRUE;
}
}  // namespace

void attach_bridge(AppGtk& app, WindowGtk& window, WebKitUserContentManager* content) {
  auto* binding = new BridgeBinding{&app, &window, new_key()};
  std::string signal = std::string("script-message-with-reply-received::") + kHandler;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_message), binding,
                        [](gpointer p, GClosure*) { delete static_cast<BridgeBinding*>(p); },
                        GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                         nullptr);
  // Before any of the page's own scripts, in the main frame only.
  WebKitUserScript* script = webkit_user_script_new(
      main_frame_script(binding->key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace kelvo::platform::linux_backend
