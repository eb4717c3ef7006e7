#pragma once
// What a page posts to the bridge: the JSON text {"cmd": name, "args": object},
// "args" optional. Kept apart from the bridge so that it can be read without a view.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::platform::linux_backend {

// Deeper messages are refused: writing such a value out again recurses once
// per level and would overflow the main thread's stack.
inline constexpr int kMaxBridgeDepth = 128;

struct BridgeMessage {
  std::string cmd;
  nlohmann::json args;  // an object; empty when the page sent none
};

// Nothing when the text is not such a message.
inline std::optional<BridgeMessage> read_bridge_message(std::string_view text) {
  using nlohmann::json;
  bool too_deep = false;
  json message = json::parse(
      text,
      [&too_deep](int depth, json::parse_event_t, json&) {
        if (depth > kMaxBridgeDepth) too_deep = true;
        return !too_deep;
      },
      false);
  if (too_deep) return std::nullopt;
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() ||
      (message.contains("args") && !message["args"].is_object()))
    return std::nullopt;
  BridgeMessage out{message["cmd"].get<std::string>(), json::object()};
  if (message.contains("args")) out.args = std::move(message["args"]);
  return out;
}

}  // namespace kelvo::platform::linux_backend
