#pragma once
// The two request records of the provider commands and their readers.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::provider {

struct AiRequest {
  std::string provider;
  std::string api_url;
  std::string api_key;
  std::string model;
  std::string system_prompt;
  std::string user_text;
  bool operator==(const AiRequest&) const = default;
};

struct AiRefineRequest {
  std::string provider;
  std::string api_url;
  std::string api_key;
  std::string model;
  std::string system_prompt;
  std::string current_result;
  std::string feedback;
  bool operator==(const AiRefineRequest&) const = default;
};

// An object (members taken in key order, unknown keys ignored) or an array of the
// fields in declared order. Errors are the reader's texts, e.g. "missing field `model`".
Result<AiRequest> read_ai_request(const nlohmann::json& value);
Result<AiRefineRequest> read_ai_refine_request(const nlohmann::json& value);

Result<AiRequest> read_ai_request_object(const nlohmann::json& object);
Result<AiRequest> read_ai_request_array(const nlohmann::json& array);
Result<AiRefineRequest> read_ai_refine_request_object(const nlohmann::json& object);
Result<AiRefineRequest> read_ai_refine_request_array(const nlohmann::json& array);

// Field number in declared order, or nothing when the key names no field (exact match).
std::optional<int> match_ai_request_field(std::string_view key);
std::optional<int> match_ai_refine_request_field(std::string_view key);

std::string_view describe_ai_request();         // "struct AiRequest"
std::string_view describe_ai_refine_request();  // "struct AiRefineRequest"

}  // namespace kelvo::provider
