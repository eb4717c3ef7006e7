#pragma once
// JSON text in and out, with the reader's descriptions the pages are shown.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::provider {

// Deeper nesting than this is refused, so a hostile reply cannot exhaust the stack.
inline constexpr int kMaxJsonDepth = 128;

// Parses one JSON value. On failure the text is "<message> at line L column C", e.g.
// "expected value at line 1 column 1"; a repeated key keeps its last value.
Result<nlohmann::json> parse_json(std::string_view text);

// How a value found is described in a type error: "null", "boolean `true`",
// "integer `-5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace kelvo::provider
