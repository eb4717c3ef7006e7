/*
 * Checks read_ai_request and read_ai_refine_request on parsed JSON. The object form is matched by
 * exact snake_case keys, in any order, ignoring unknown keys; the array form is matched by
 * position, with an exact element count. Each wrong input must produce its exact error message.
 * The last test covers the field-name lookups, which map an exact key to its position, and the
 * describe functions that name each record.
 */
#include <gtest/gtest.h>

#include "provider/json_text.h"
#include "provider/records.h"

namespace kelvo::provider {
namespace {

// record is compared only when error is the empty string; failing cases leave it default.
struct RunCase {
  const char* json;
  AiRequest record;    // when error is empty
  const char* error;   // "" for a complete record
};

// Test names show the JSON text, not the struct's bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << nlohmann::json(c.json).dump(); }

// The six values follow the record's positional order, which the array cases rely on.
const AiRequest kSix{"p", "u", "k", "m", "s", "t"};

class ReadAiRequest : public testing::TestWithParam<RunCase> {};

// Every input here is valid JSON, so the parse must succeed, and only reading the record may fail.
// *c.error tests for a non-empty expected message.
TEST_P(ReadAiRequest, GivesRecordOrExactError) {
  const RunCase& c = GetParam();
  auto value = parse_json(c.json);
  ASSERT_TRUE(value) << value.error();
  auto got = read_ai_request(*value);
  if (*c.error) {
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error(), c.error) << c.json;
  } else {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.record);
  }
}

// Empty strings are complete values. Extra keys are ignored whatever their type, and key order
// does not matter. The camelCase row has provider, so the first missing field named is api_url.
// Wrong-case or padded keys count as absent. An array with a seventh element fails on length,
// reporting the full count, while a bad element earlier fails on type, so elements are checked in
// order. A non-record value is named by its type and value: floats always show a decimal point and
// no exponent, so 1e2 becomes 100.0. 18446744073709551616 is one past the largest 64-bit unsigned
// value, so it is read as a float.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadAiRequest,
    testing::Values(
        RunCase{R"({"provider":"Claude","api_url":"","api_key":"","model":"","system_prompt":"","user_text":""})",
                {"Claude", "", "", "", "", ""}, ""},
        RunCase{R"({"provider":"p","api_url":"u","api_key":"k","model":"m","system_prompt":"s","user_text":"t","temperature":1,"stream":null})",
                kSix, ""},
        RunCase{R"({"user_text":"t","system_prompt":"s","model":"m","api_key":"k","api_url":"u","provider":"p"})", kSix, ""},
        RunCase{R"({"provider":"p","apiUrl":"u","apiKey":"k","model":"m","systemPrompt":"s","userText":"t"})", {},
                "missing field `api_url`"},
        RunCase{R"({"provider":null,"api_url":"u","api_key":"k","model":"m","system_prompt":"s","user_text":"t"})", {},
                "invalid type: null, expected a string"},
        RunCase{R"({"api_url":"u","api_key":5,"model":"m","system_prompt":"s","user_text":"t"})", {},
                "invalid type: integer `5`, expected a string"},
        // Of two wrong types the smaller key is reported: api_key < model.
        RunCase{R"({"model":[1],"api_key":true})", {}, "invalid type: boolean `true`, expected a string"},
        RunCase{R"({"provider":"p","api_url":{},"api_key":"k","model":"m","system_prompt":"s","user_text":"t"})", {},
                "invalid type: map, expected a string"},
        RunCase{R"({"provider":"p","api_url":"u","api_key":"k","model":["m"],"system_prompt":"s","user_text":"t"})", {},
                "invalid type: sequence, expected a string"},
        RunCase{R"({"provider":"p","api_url":"u","api_key":"k","model":"a","system_prompt":"s","user_text":"t","model":"b"})",
                {"p", "u", "k", "b", "s", "t"}, ""},
        RunCase{R"({})", {}, "missing field `provider`"},
        RunCase{R"({"Provider":"p","provider ":"p","api_url":"u"})", {}, "missing field `provider`"},
        RunCase{R"({"provider":"p","api_url":"u","api_key":"k","model":"m","system_prompt":"s"})", {},
                "missing field `user_text`"},
        RunCase{R"(["p","u","k","m","s","t"])", kSix, ""},
        RunCase{R"(["caf\u00e9","u","k","m","s","\u4e2d"])", {"caf\xC3\xA9", "u", "k", "m", "s", "\xE4\xB8\xAD"}, ""},
        RunCase{R"(["p","u","k","m","s","t","x","y"])", {}, "invalid length 8, expected fewer elements in array"},
        RunCase{R"(["p","u","k","m","s","t",7])", {}, "invalid length 7, expected fewer elements in array"},
        RunCase{R"(["p",7,"k","m","s","t"])", {}, "invalid type: integer `7`, expected a string"},
        RunCase{R"(["p",7])", {}, "invalid type: integer `7`, expected a string"},
        RunCase{R"(["p","u","k","m","s"])", {}, "invalid length 5, expected struct AiRequest with 6 elements"},
        RunCase{R"([])", {}, "invalid length 0, expected struct AiRequest with 6 elements"},
        RunCase{R"(null)", {}, "invalid type: null, expected struct AiRequest"},
        RunCase{R"("abc")", {}, R"(invalid type: string "abc", expected struct AiRequest)"},
        RunCase{R"("a\"b\\c\nd\te")", {}, R"(invalid type: string "a\"b\\c\nd\te", expected struct AiRequest)"},
        RunCase{R"(true)", {}, "invalid type: boolean `true`, expected struct AiRequest"},
        RunCase{R"(false)", {}, "invalid type: boolean `false`, expected struct AiRequest"},
        RunCase{R"(-12)", {}, "invalid type: integer `-12`, expected struct AiRequest"},
        RunCase{R"(18446744073709551615)", {}, "invalid type: integer `18446744073709551615`, expected struct AiRequest"},
        RunCase{R"(-9223372036854775808)", {}, "invalid type: integer `-9223372036854775808`, expected struct AiRequest"},
        RunCase{R"(1.5)", {}, "invalid type: floating point `1.5`, expected struct AiRequest"},
        RunCase{R"(1e2)", {}, "invalid type: floating point `100.0`, expected struct AiRequest"},
        RunCase{R"(-0.0)", {}, "invalid type: floating point `-0.0`, expected struct AiRequest"},
        RunCase{R"(1e-7)", {}, "invalid type: floating point `0.0000001`, expected struct AiRequest"},
        RunCase{R"(0.1)", {}, "invalid type: floating point `0.1`, expected struct AiRequest"},
        RunCase{R"(18446744073709551616)", {}, "invalid type: floating point `18446744073709552000.0`, expected struct AiRequest"}));

// Same layout as RunCase, for the seven-field refine record.
struct RefineCase {
  const char* json;
  AiRefineRequest record;
  const char* error;
};

// Test names show the JSON text, not the struct's bytes.
void PrintTo(const RefineCase& c, std::ostream* os) { *os << nlohmann::json(c.json).dump(); }

class ReadAiRefineRequest : public testing::TestWithParam<RefineCase> {};

// Same check as GivesRecordOrExactError above, through read_ai_refine_request.
TEST_P(ReadAiRefineRequest, GivesRecordOrExactError) {
  const RefineCase& c = GetParam();
  auto value = parse_json(c.json);
  ASSERT_TRUE(value) << value.error();
  auto got = read_ai_refine_request(*value);
  if (*c.error) {
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error(), c.error) << c.json;
  } else {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.record);
  }
}

// current_result and feedback take positions 5 and 6, where AiRequest has user_text.
const AiRefineRequest kSeven{"p", "u", "k", "m", "s", "r", "f"};

// user_text is an unknown key here, so even the integer 9 is ignored. With two wrong types,
// current_result is reported before feedback, since it sorts first. A six-element array, the shape
// of an AiRequest, fails the length check.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadAiRefineRequest,
    testing::Values(
        RefineCase{R"({"provider":"p","api_url":"u","api_key":"k","model":"m","system_prompt":"s","current_result":"r","feedback":"f"})",
                   kSeven, ""},
        RefineCase{R"({"provider":"p","api_url":"u","api_key":"k","model":"m","system_prompt":"s","current_result":"r","feedback":"f","user_text":9})",
                   kSeven, ""},
        RefineCase{R"(["p","u","k","m","s","r","f"])", kSeven, ""},
        RefineCase{R"({"provider":"p","api_url":"u","api_key":"k","model":"m","system_prompt":"s","user_text":"t","feedback":"f"})", {},
                   "missing field `current_result`"},
        RefineCase{R"({"provider":"p","api_url":"u","api_key":"k","model":"m","system_prompt":"s","current_result":"r"})", {},
                   "missing field `feedback`"},
        RefineCase{R"({"feedback":1,"current_result":2})", {}, "invalid type: integer `2`, expected a string"},
        RefineCase{R"(["p","u","k","m","s","t"])", {}, "invalid length 6, expected struct AiRefineRequest with 7 elements"},
        RefineCase{R"(["p","u","k","m","s","r","f","x"])", {}, "invalid length 8, expected fewer elements in array"},
        RefineCase{R"([])", {}, "invalid length 0, expected struct AiRefineRequest with 7 elements"},
        RefineCase{R"(null)", {}, "invalid type: null, expected struct AiRefineRequest"},
        RefineCase{R"(3)", {}, "invalid type: integer `3`, expected struct AiRefineRequest"}));

// Each lookup gives the field's position for its exact name only. Case changes, padding, the empty
// name and the other record's own fields all test false.
TEST(MatchField, OnlyTheExactNames) {
  EXPECT_EQ(match_ai_request_field("provider"), 0);
  EXPECT_EQ(match_ai_request_field("api_url"), 1);
  EXPECT_EQ(match_ai_request_field("user_text"), 5);
  EXPECT_EQ(match_ai_refine_request_field("current_result"), 5);
  EXPECT_EQ(match_ai_refine_request_field("feedback"), 6);
  for (const char* key : {"apiUrl", "API_URL", " api_url", "api_url ", "feedback", ""})
    EXPECT_FALSE(match_ai_request_field(key)) << key;
  for (const char* key : {"user_text", "currentResult", "Feedback"})
    EXPECT_FALSE(match_ai_refine_request_field(key)) << key;
  EXPECT_EQ(describe_ai_request(), "struct AiRequest");
  EXPECT_EQ(describe_ai_refine_request(), "struct AiRefineRequest");
}

}  // namespace
}  // namespace kelvo::provider
