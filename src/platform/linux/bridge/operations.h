#pragma once
// The shell operations the pages may call ("window:hide", "event:emit", ...):
// what each does, and the envelopes every bridge answer travels in.
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kelvo::platform::linux_backend {

class AppGtk;
class WindowGtk;

inline std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
inline std::string ok_envelope(const nlohmann::json& value) { return dump(nlohmann::json{{"ok", value}}); }
inline std::string err_envelope(std::string_view text) {
  return dump(nlohmann::json{{"err", std::string(text)}});
}

// The reply channel of one message; used on the main thread only.
struct ReplyChannel {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  void send(const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// Carries out an operation already checked against the permission table and
// answers on the channel, now or (for an operation that waits on something)
// later from the main loop.
void shell_operation(AppGtk& app, WindowGtk& caller, const std::string& key, const nlohmann::json& args,
                     ReplyChannel channel);

}  // namespace kelvo::platform::linux_backend
