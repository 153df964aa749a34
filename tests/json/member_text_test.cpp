/*
 * Checks which text ReadMemberText returns for a named member and, by serving one byte per read,
 * exactly where it stops reading.
 */
#include "json/member_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "counting_reader.h"

namespace parley::json {
namespace {

TEST(MemberTextTest, ReadMemberTextReadsToTheValuesEndOrToTheFirstSignOfFailure) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
    std::size_t read;  // bytes read, one per Read
  };
  const std::string kRest = "1,2,[3]]" + std::string(1000, ' ');
  // In the first case the object is 16 bytes long, so the second object must stay unread. Wrong
  // types stop at the byte that reveals them: the 1 in {"message":1 is byte 12.
  const Case kCases[] = {
      {"{\"message\":\"hi\"}{\"message\":\"more\"}", "hi", 16},
      {" null1", "", 5},
      {R"({"a":[1,{"message":5}],"b":{"message":[]},"message":"x"})", "x", 56},
      {"[" + kRest, std::nullopt, 1},
      {"\"message\"" + kRest, std::nullopt, 1},
      {"{\"message\":1" + kRest, std::nullopt, 12},
      {"{\"message\":[" + kRest, std::nullopt, 12},
      {"{\"message\":\"a\",\"Message\":{" + kRest, std::nullopt, 26},
      {"{\"message\":\"cut", std::nullopt, 15},
  };
  for (const Case& c : kCases) {
    CountingReader reader(c.in, 1);
    EXPECT_EQ(c.want, ReadMemberText(reader, "message")) << c.in;
    EXPECT_EQ(c.read, reader.consumed()) << c.in;
  }
}

TEST(MemberTextTest, ReadMemberTextMatchesNamesOfUpToThreeBytesPerKeyByte) {
  const std::string kelvin = "\xE2\x84\xAA";
  struct Case {
    std::string name;
    bool matches;
  };
  // For the two-byte key, two Kelvin signs make six bytes and match; seven bytes can't.
  const Case kCases[] = {
      {kelvin + kelvin, true},
      {"K" + kelvin, true},
      {kelvin + kelvin + "x", false},
      {kelvin + "k" + kelvin, false},
      {"kk" + std::string(1 << 20, 'k'), false},
      {std::string(1 << 20, 'x') + "kk", false},
  };
  for (const Case& c : kCases) {
    CountingReader reader("{\"" + c.name + "\":\"v\"}", 4096);
    // Empty text means that no member matched, whereas nullopt would mean failure.
    EXPECT_EQ(c.matches ? "v" : "", ReadMemberText(reader, "kk"))
        << c.name.substr(0, 16);
  }
}

}  // namespace
}  // namespace parley::json
