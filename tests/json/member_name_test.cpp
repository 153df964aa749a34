/*
 * Checks NameMatches against a table of name and key pairs, covering ASCII case, the two non-ASCII
 * letters that fold to ASCII, look-alikes that don't, and names of the wrong length.
 */
#include "json/member_name.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace parley::json {
namespace {

TEST(MemberNameTest, NameMatchesUnderSimpleCaseFolding) {
  struct Case {
    const char* name;
    const char* key;
    bool want;
  };
  // Equal length in bytes isn't required: the Kelvin sign has three bytes and matches k. Cut-off
  // or invalid bytes match nothing.
  const Case kCases[] = {
      {"message", "message", true},
      {"MESSAGE", "message", true},
      {"MeSsAgE", "message", true},
      {"me\xC5\xBF\xC5\xBF" "age", "message", true},   // U+017F long s
      {"ME\xC5\xBF\xC5\xBF" "AGE", "message", true},
      {"\xE2\x84\xAA" "elvin", "kelvin", true},        // U+212A Kelvin sign
      {"\xE2\x84\xAA" "ELVIN", "KELVIN", true},
      {"\xC5\xBF" "ort", "port", false},               // long s is not p
      {"\xE2\x84\xAA", "s", false},
      {"\xC4\xB0p", "ip", false},                      // U+0130 folds to no ASCII
      {"\xC4\xB1p", "ip", false},                      // U+0131 neither
      {"\xEF\xBD\x8D", "m", false},                    // fullwidth m
      {"messages", "message", false},
      {"messag", "message", false},
      {"", "message", false},
      {"", "", true},
      {"mess\xFF" "ge", "message", false},
      {"\xC5", "s", false},                            // cut-off sequence
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.want, NameMatches(c.name, c.key)) << c.name << " / " << c.key;
  }
  // Passed with an explicit length of 5 so that the NUL is part of the name; a C string in the
  // table would stop before it.
  EXPECT_FALSE(NameMatches(std::string_view("port\0", 5), "port"));
}

}  // namespace
}  // namespace parley::json
