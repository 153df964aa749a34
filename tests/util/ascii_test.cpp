/*
 * Checks case folding, blank trimming, hex digits and decimal parsing, mostly with tables and
 * loops that press on the edges of the accepted characters. The tests share no state and can run
 * in any order.
 */
#include "util/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace parley {
namespace {

TEST(AsciiTest, CaseFoldsAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case kCases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"A", "a", true},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit
      {"\xC3\x89", "\xC3\xA9", false},
      {"abc", "abcd", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.equal, EqualFoldAscii(c.a, c.b)) << c.a << " / " << c.b;
  }
  EXPECT_EQ('z', LowerAscii('Z'));
  // '@' is 0x40, one below 'A', so it catches a letter range that starts too early.
  EXPECT_EQ('@', LowerAscii('@'));
}

TEST(AsciiTest, TrimsBlanksAndTabsOnly) {
  EXPECT_EQ("a b", TrimBlanks(" \t a b\t "));
  EXPECT_EQ("\na\r", TrimBlanks(" \na\r "));
  EXPECT_EQ("", TrimBlanks(" \t "));
}

TEST(AsciiTest, HexDigitsBothWays) {
  // Writes each byte value in both cases and reads it back: 0x3f must give digits worth 3 * 16 +
  // 15 = 63.
  for (int v = 0; v < 256; ++v) {
    for (HexCase hex_case : {HexCase::kUpper, HexCase::kLower}) {
      std::string out;
      AppendHexByte(&out, static_cast<unsigned char>(v), hex_case);
      ASSERT_EQ(2u, out.size());
      EXPECT_EQ(v, HexDigitValue(out[0]) * 16 + HexDigitValue(out[1])) << out;
    }
  }
  std::string out;
  AppendHexByte(&out, 0x3f, HexCase::kUpper);
  AppendHexByte(&out, 0x3f, HexCase::kLower);
  EXPECT_EQ("3F3f", out);
  // These border the valid ranges: '/' and ':' lie beside the decimal digits, '@' and 'G' beside
  // 'A' to 'F', '`' and 'g' beside 'a' to 'f'.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) {
    EXPECT_EQ(-1, HexDigitValue(c)) << c;
  }
}

}  // namespace
TEST(AsciiTest, DecimalValueTakesDigitsAlone) {
  // The largest value that fits is 2^64 - 1; one more must give nullopt rather than wrap round to
  // 0.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},           {"17", 17},          {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},  {"", std::nullopt},
      {"-1", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(DecimalValue(text), value) << text;
  }
}

}  // namespace parley
