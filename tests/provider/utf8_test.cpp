/*
 * Checks two UTF-8 helpers: decode_utf8_lossy keeps valid text as it is and puts U+FFFD in place
 * of each bad byte run, and cut_utf8 shortens text to a byte limit without splitting a character.
 */
#include <gtest/gtest.h>

#include "provider/utf8.h"

namespace kelvo::provider {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(DecodeUtf8Lossy, ReplacesEachBadSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + kFffd + "b"},
      {"\xC3", kFffd},                                // cut short at the end
      {"\xE4\xB8" "x", kFffd + "x"},                  // one U+FFFD for the valid beginning
      {"\xC0\xAF", kFffd + kFffd},                    // overlong form
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},        // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\x80\x80", kFffd + kFffd},
  };
  // The input is streamed on failure so the failing case can be spotted among the table's rows.
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(CutUtf8, EndsOnAWholeCharacter) {
  const std::string zh = "\xE4\xB8\xAD";  // 3 bytes
  EXPECT_EQ(cut_utf8("abc", 3), "abc");
  EXPECT_EQ(cut_utf8("abcd", 3), "abc");
  // With a limit of 3 or 4 the three-byte character after "ab" cannot fit whole, so it is dropped
  // rather than split; at 5 it fits.
  EXPECT_EQ(cut_utf8("ab" + zh, 3), "ab");
  EXPECT_EQ(cut_utf8("ab" + zh, 4), "ab");
  EXPECT_EQ(cut_utf8("ab" + zh, 5), "ab" + zh);
  EXPECT_EQ(cut_utf8(zh + zh, 4), zh);
  EXPECT_EQ(cut_utf8("", 0), "");
}

}  // namespace
}  // namespace kelvo::provider
