#pragma once
// What a page posts to the bridge: the JSON text {"cmd": name, "args": object},
// "args" optional. Kept apart from the bridge so that it can be read without a view.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace kelvo::platform::linux_backend {

// Deeper messages are refused: writing such a value out again recurses once
// per level and would overflow the main thread's stack.
inline constexpr int kMaxBridgeDepth = 128;
// Longer messages (in UTF-16 code units, as the page's string counts them) are
// refused before they are copied or read: far above any real call (a long
// selection, a large answer sent back to be refined), far below what reading
// one would cost the program.
inline constexpr std::size_t kMaxBridgeMessage = std::size_t(64) << 20;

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

// Readers of a call's arguments, with the errors a page is answered.
struct CallArgs {
  const nlohmann::json& args;
  const std::string& cmd;

  std::string missing(const char* key) const {
    return "command " + cmd + " missing required key " + key;
  }
  std::string invalid(const char* key, const char* expected) const {
    return "invalid args `" + std::string(key) + "` for command " + cmd + ": expected " + expected;
  }
  Result<std::string> string(const char* key) const {
    auto it = args.find(key);
    if (it == args.end()) return Result<std::string>::fail(missing(key));
    if (!it->is_string()) return Result<std::string>::fail(invalid(key, "a string"));
    return it->get<std::string>();
  }
  // A window dimension.
  Result<std::uint32_t> size(const char* key) const {
    auto it = args.find(key);
    if (it == args.end()) return Result<std::uint32_t>::fail(missing(key));
    double v = it->is_number() ? it->get<double>() : -1;
    if (!(v >= 1 && v <= 100000)) return Result<std::uint32_t>::fail(invalid(key, "a positive size"));
    return std::uint32_t(v + 0.5);
  }
  Result<std::uint32_t> rid(const char* key = "rid") const {
    auto it = args.find(key);
    if (it == args.end()) return Result<std::uint32_t>::fail(missing(key));
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
      return Result<std::uint32_t>::fail(invalid(key, "a resource id"));
    return it->get<std::uint32_t>();
  }
  // The payload of an event: any JSON value, null when absent.
  std::string payload() const {
    auto it = args.find("payload");
    return it == args.end() ? "null" : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

}  // namespace kelvo::platform::linux_backend
