#include "json/writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "json/value.h"

namespace parley::json {
namespace {

std::string Escaped(std::string_view s) {
  std::string out;
  AppendString(&out, s);
  return out;
}


TEST(WriterTest, AppendStringEscapesEveryClass) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1b\x1f\x0b", 5), R"("\u0000\u0001\u001b\u001f\u000b")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\x7f/'", "\"\x7f/'\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"\xFF", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},              // truncated 2-byte
      {"\xE2\x82z", R"("\ufffd\ufffdz")"},    // truncated 3-byte
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},  // truncated 4-byte
      {"\xC0\x80", R"("\ufffd\ufffd")"},      // overlong NUL
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},  // overlong solidus
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {"\x80<\xC3\xA9", R"("\ufffd\u003c)" "\xC3\xA9\""},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.want, Escaped(c.in)) << c.in;
}

TEST(WriterTest, AppendStringAppendsToExistingText) {
  std::string out = "x:";
  AppendString(&out, "y");
  EXPECT_EQ("x:\"y\"", out);
}

// Random bytes written by AppendString parse back to themselves, with each
// byte that does not begin well-formed UTF-8 replaced by U+FFFD.
TEST(WriterTest, AppendStringOutputParsesBack) {
  std::mt19937 rng(7);
  const char kAlphabet[] = "a\"\\<>&\n\x01\x7f\xC3\xA9\xE2\x80\xA8\xED\xA0\xF0\x9F\x98\x80\xFF";
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    std::string want = Escaped(s);
    ParseResult r = ParseWhole(want);
    ASSERT_TRUE(r.value.has_value()) << want;
    // Writing the decoded text again gives the same bytes: the decoder
    // replaced exactly the bytes that the writer wrote as \ufffd.
    std::string again = Escaped(r.value->text);
    size_t pos;
    while ((pos = again.find("\xEF\xBF\xBD")) != std::string::npos) {
      again.replace(pos, 3, "\\ufffd");
    }
    EXPECT_EQ(want, again);
  }
}

}  // namespace
}  // namespace parley::json
