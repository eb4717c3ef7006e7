/*
 * Checks parse_json against a table of malformed texts, each paired with its exact error message
 * and its line and column, and then against well-formed input. Further tests cover a repeated key,
 * UTF-8 text and numbers, and the kMaxJsonDepth nesting limit. In every failing case, the column
 * is the 1-based position of the last character read. At end of input, that means the column of
 * the final character, or 0 for empty text.
 */
#include <gtest/gtest.h>

#include "provider/json_text.h"

namespace kelvo::provider {
namespace {

// error holds the full expected message, compared with got.error() character for character.
struct ParseCase {
  std::string text;
  const char* error;
};

// Test names show the JSON text, not the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << nlohmann::json(c.text).dump(); }

class ParseJsonError : public testing::TestWithParam<ParseCase> {};

// Each case must fail to parse, and its message must match exactly, position included.
TEST_P(ParseJsonError, DescribesWhatAndWhere) {
  auto got = parse_json(GetParam().text);
  ASSERT_FALSE(got) << GetParam().text;
  EXPECT_EQ(got.error(), GetParam().error) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseJsonError,
    testing::Values(
        ParseCase{"<!DOCTYPE html><html></html>", "expected value at line 1 column 1"},
        ParseCase{"", "EOF while parsing a value at line 1 column 0"},
        ParseCase{"   ", "EOF while parsing a value at line 1 column 3"},
        ParseCase{"{}x", "trailing characters at line 1 column 3"},
        ParseCase{"{} trux", "trailing characters at line 1 column 4"},
        ParseCase{"{} 12", "trailing characters at line 1 column 4"},
        ParseCase{"[1] \"ab\"", "trailing characters at line 1 column 5"},
        ParseCase{"\n\n  <p>", "expected value at line 3 column 3"},
        ParseCase{"[", "EOF while parsing a list at line 1 column 1"},
        ParseCase{"[1", "EOF while parsing a list at line 1 column 2"},
        ParseCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        ParseCase{"[1,]", "trailing comma at line 1 column 4"},
        ParseCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        ParseCase{"[1 true]", "expected `,` or `]` at line 1 column 4"},
        ParseCase{"{", "EOF while parsing an object at line 1 column 1"},
        ParseCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        ParseCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        ParseCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        ParseCase{"{\"a\":}", "expected value at line 1 column 6"},
        ParseCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        ParseCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        ParseCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        ParseCase{"{1:2}", "key must be a string at line 1 column 2"},
        ParseCase{"tru", "EOF while parsing a value at line 1 column 3"},
        ParseCase{"trux", "expected ident at line 1 column 4"},
        ParseCase{"[1,nulx]", "expected ident at line 1 column 7"},
        ParseCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        ParseCase{"\"a\\x\"", "invalid escape at line 1 column 4"},
        ParseCase{std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        ParseCase{"1.", "EOF while parsing a value at line 1 column 2"},
        ParseCase{"1.x", "invalid number at line 1 column 3"},
        ParseCase{"]", "expected value at line 1 column 1"}));

// The later "model" replaces the earlier one rather than adding a key, so the object holds just
// "model" and "x".
TEST(ParseJson, RepeatedKeyKeepsTheLastValue) {
  auto got = parse_json(R"({"model":"a","x":[1,{"y":null}],"model":"b"})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["model"], "b");
  EXPECT_EQ((*got)["x"][1]["y"], nullptr);
  EXPECT_EQ(got->size(), 2u);
}

TEST(ParseJson, KeepsUtf8AndNumbers) {
  auto got = parse_json("{\"t\":\"caf\\u00e9 \xE4\xB8\xAD\",\"n\":-3,\"f\":0.5,\"b\":false}");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["t"], "caf\xC3\xA9 \xE4\xB8\xAD");
  EXPECT_EQ((*got)["n"], -3);
  EXPECT_EQ((*got)["f"], 0.5);
  EXPECT_EQ((*got)["b"], false);
}

// A hostile reply must not be able to nest its way through the stack.
TEST(ParseJson, RefusesDeepNesting) {
  // nested(d) is d opening brackets followed by d closing ones, for example nested(2) is "[[]]".
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly kMaxJsonDepth levels still parse. One more fails, with the error at column
  // kMaxJsonDepth + 1, the bracket that went over.
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
  auto deep = parse_json(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column " + std::to_string(kMaxJsonDepth + 1));
  // A million unclosed brackets must hit the depth limit before reaching end of input.
  // rfind(prefix, 0) == 0 is a starts-with check, so only the message text is compared, not the
  // column.
  auto huge = parse_json(std::string(1'000'000, '['));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << huge.error();
}

}  // namespace
}  // namespace kelvo::provider
