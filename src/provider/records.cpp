/*
 * Reads the two request records from a parsed JSON value, either as an object keyed by field name
 * or as an array of the fields in declared order. One Shape per record pairs each field's key with
 * the member it fills, index for index, so the object reader, the array reader and the key matcher
 * all walk the same table. read picks the reader by the value's kind, and the exported functions
 * only bind a Shape to a reader.
 */
#include "provider/records.h"

#include <array>

#include "provider/json_text.h"

namespace kelvo::provider {
namespace {

using json = nlohmann::json;

// fields[i] is the key of members[i]; both arrays must stay in the record's declared order, since
// the array reader fills members by position.
template <class Record, std::size_t N>
struct Shape {
  std::string_view name;        // "struct AiRequest"
  std::string_view array_name;  // "struct AiRequest with 6 elements"
  std::array<std::string_view, N> fields;
  std::array<std::string Record::*, N> members;
};

const Shape<AiRequest, 6> kRun{
    "struct AiRequest",
    "struct AiRequest with 6 elements",
    {"provider", "api_url", "api_key", "model", "system_prompt", "user_text"},
    {&AiRequest::provider, &AiRequest::api_url, &AiRequest::api_key, &AiRequest::model,
     &AiRequest::system_prompt, &AiRequest::user_text}};

const Shape<AiRefineRequest, 7> kRefine{
    "struct AiRefineRequest",
    "struct AiRefineRequest with 7 elements",
    {"provider", "api_url", "api_key", "model", "system_prompt", "current_result", "feedback"},
    {&AiRefineRequest::provider, &AiRefineRequest::api_url, &AiRefineRequest::api_key,
     &AiRefineRequest::model, &AiRefineRequest::system_prompt, &AiRefineRequest::current_result,
     &AiRefineRequest::feedback}};

std::string type_error(const json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string length_error(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// Exact, case-sensitive linear search: "Model" or "model " matches no field.
template <class Record, std::size_t N>
std::optional<int> match(const Shape<Record, N>& shape, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (shape.fields[i] == key) return int(i);
  return std::nullopt;
}

template <class Record, std::size_t N>
Result<Record> read_object(const Shape<Record, N>& shape, const json& object) {
  Record record;
  std::array<bool, N> set{};
  // The object's own order is ascending by key bytes; a repeated key is already gone.
  for (const auto& [key, value] : object.items()) {
    const auto field = match(shape, key);
    if (!field) continue;
    // Known keys are checked in the object's order, so the first non-string field in that order
    // decides the error: {"api_key":1,"model":true} fails with "invalid type: integer `1`,
    // expected a string".
    if (!value.is_string()) return Result<Record>::fail(type_error(value, "a string"));
    record.*shape.members[*field] = value.template get<std::string>();
    set[*field] = true;
  }
  // Missing fields are reported in declared order, and only after every present key was read, so a
  // type error in a present field wins over a missing one.
  for (std::size_t i = 0; i < N; ++i)
    if (!set[i]) return Result<Record>::fail("missing field `" + std::string(shape.fields[i]) + "`");
  return record;
}

template <class Record, std::size_t N>
Result<Record> read_array(const Shape<Record, N>& shape, const json& array) {
  Record record;
  for (std::size_t i = 0; i < N; ++i) {
    // Each element is type-checked before the length is, so an array of 4 strings fails with
    // "invalid length 4, expected struct AiRequest with 6 elements".
    if (i >= array.size()) return Result<Record>::fail(length_error(array.size(), shape.array_name));
    const json& element = array[i];
    if (!element.is_string()) return Result<Record>::fail(type_error(element, "a string"));
    record.*shape.members[i] = element.template get<std::string>();
  }
  // Extra elements are refused only after the first N were read: 8 strings fail with "invalid
  // length 8, expected fewer elements in array".
  if (array.size() > N) return Result<Record>::fail(length_error(array.size(), "fewer elements in array"));
  return record;
}

template <class Record, std::size_t N>
Result<Record> read(const Shape<Record, N>& shape, const json& value) {
  if (value.is_object()) return read_object(shape, value);
  if (value.is_array()) return read_array(shape, value);
  // Neither object nor array: null fails as "invalid type: null, expected struct AiRequest".
  return Result<Record>::fail(type_error(value, shape.name));
}

}  // namespace

Result<AiRequest> read_ai_request(const json& value) { return read(kRun, value); }
Result<AiRefineRequest> read_ai_refine_request(const json& value) { return read(kRefine, value); }
Result<AiRequest> read_ai_request_object(const json& v) { return read_object(kRun, v); }
Result<AiRequest> read_ai_request_array(const json& v) { return read_array(kRun, v); }
Result<AiRefineRequest> read_ai_refine_request_object(const json& v) { return read_object(kRefine, v); }
Result<AiRefineRequest> read_ai_refine_request_array(const json& v) { return read_array(kRefine, v); }
std::optional<int> match_ai_request_field(std::string_view key) { return match(kRun, key); }
std::optional<int> match_ai_refine_request_field(std::string_view key) { return match(kRefine, key); }
std::string_view describe_ai_request() { return kRun.name; }
std::string_view describe_ai_refine_request() { return kRefine.name; }

}  // namespace kelvo::provider
