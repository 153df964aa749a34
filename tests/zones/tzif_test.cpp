/*
 * Builds zone files in memory and checks what Parse and ParseRule make of them. A test fills a
 * TestZone, often by altering SampleZone, and Build turns it into bytes through PutHeader and
 * PutBlock; the parsed zone is then asked for its offset at chosen instants. For refusals, WithU32
 * also overwrites single counts in finished bytes. The rule tests skip the file and hand footer
 * text straight to ParseRule. Many instants come in pairs, one second before a change and exactly
 * at it, to pin down the boundary.
 */
#include "zones/tzif.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "zones/civil_time.h"

namespace parley::tzif {
namespace {

// Unix time of a UTC date and time (proleptic Gregorian).
std::int64_t Utc(std::int64_t y, int m, int d, int hh = 0, int mm = 0,
                 int ss = 0) {
  return DaysFromCivil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
}

// The content of a hand-built zone file.
struct TestZone {
  char version = '2';  // 0, '2', '3' or anything else to test refusal
  struct Transition {
    std::int64_t at;
    std::uint8_t type;
  };
  struct Type {
    std::int32_t utoff;
    std::uint8_t isdst;
    // Byte offset into chars where the NUL-terminated name starts, not the number of the name.
    std::uint8_t abbr_index;
  };
  std::vector<Transition> transitions;
  std::vector<Type> types;
  std::string chars;
  // Occurrence and correction of each leap second, in file order.
  std::vector<std::pair<std::int64_t, std::int32_t>> leaps;
  std::vector<std::uint8_t> isstd;
  std::vector<std::uint8_t> isut;
  std::string footer;
  // False leaves out the footer together with its two line feeds; an empty footer string still
  // writes both.
  bool with_footer = true;
};

// Writes the highest byte first, as the format requires: 12345, which is 0x3039, becomes 00 00 30
// 39.
void PutU32(std::string* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

void PutU64(std::string* out, std::uint64_t v) {
  PutU32(out, static_cast<std::uint32_t>(v >> 32));
  PutU32(out, static_cast<std::uint32_t>(v));
}

void PutHeader(std::string* out, char version, std::size_t isut,
               std::size_t isstd, std::size_t leap, std::size_t time,
               std::size_t type, std::size_t chars) {
  out->append("TZif");
  out->push_back(version);
  // Magic, version and these reserved bytes take 4 + 1 + 15 = 20 bytes, so the six counts start at
  // offset 20 and the header is 44 bytes long. The count offsets below rely on this.
  out->append(15, '\0');
  for (std::size_t n : {isut, isstd, leap, time, type, chars}) {
    PutU32(out, static_cast<std::uint32_t>(n));
  }
}

// Writes one header and its data, with times of time_size bytes, 4 or 8. Only transition and
// leap-second times depend on it; offsets and corrections take 4 bytes in both forms.
void PutBlock(std::string* out, const TestZone& z, int time_size) {
  PutHeader(out, z.version, z.isut.size(), z.isstd.size(), z.leaps.size(),
            z.transitions.size(), z.types.size(), z.chars.size());
  auto put_time = [&](std::int64_t t) {
    if (time_size == 4) {
      // Negative times go out in two's complement. A time outside the 32-bit range would lose its
      // upper half, so version 1 zones need transitions that fit.
      PutU32(out, static_cast<std::uint32_t>(t));
    } else {
      PutU64(out, static_cast<std::uint64_t>(t));
    }
  };
  for (const auto& t : z.transitions) put_time(t.at);
  for (const auto& t : z.transitions) out->push_back(static_cast<char>(t.type));
  for (const auto& t : z.types) {
    PutU32(out, static_cast<std::uint32_t>(t.utoff));
    out->push_back(static_cast<char>(t.isdst));
    out->push_back(static_cast<char>(t.abbr_index));
  }
  out->append(z.chars);
  for (const auto& l : z.leaps) {
    put_time(l.first);
    PutU32(out, static_cast<std::uint32_t>(l.second));
  }
  // The data holds the standard indicators before the UT ones, the reverse of the order of their
  // counts in the header.
  for (std::uint8_t v : z.isstd) out->push_back(static_cast<char>(v));
  for (std::uint8_t v : z.isut) out->push_back(static_cast<char>(v));
}

// Offset of the second header in files from Build() of version 2 and 3.
constexpr std::size_t kSecondHeader = 44 + 6 + 1;
// Offsets of the counts within a header.
constexpr std::size_t kIsutcnt = 20, kIsstdcnt = 24, kLeapcnt = 28,
                      kTimecnt = 32, kTypecnt = 36, kCharcnt = 40;

// The bytes of `z`. For version 2 and 3 the 32-bit block holds one type of
// offset 12345 only, so a reader that used it would show.
std::string Build(const TestZone& z) {
  std::string out;
  // Any other version byte, including the ones meant to be refused, gets the single 32-bit block
  // and no footer.
  if (z.version != '2' && z.version != '3') {
    PutBlock(&out, z, 4);
    return out;
  }
  PutHeader(&out, z.version, 0, 0, 0, 0, 1, 1);
  PutU32(&out, 12345);
  // Completes the smallest block: isdst 0, name index 0 and one NUL as the whole name table. That
  // makes 6 + 1 bytes of data after the 44-byte header, which kSecondHeader counts on.
  out.append(3, '\0');
  PutBlock(&out, z, 8);
  if (z.with_footer) out += "\n" + z.footer + "\n";
  return out;
}

// Works on its own copy and keeps the length, so the count is damaged while the data behind it
// stays as it was.
std::string WithU32(std::string bytes, std::size_t pos, std::uint32_t v) {
  std::string word;
  PutU32(&word, v);
  bytes.replace(pos, 4, word);
  return bytes;
}

// A zone with three types: LMT, standard and daylight time, changes at
// 1900, 2000-04-02 and 2000-10-29, and a US-style footer.
TestZone SampleZone() {
  TestZone z;
  // The name indexes 0, 4 and 8 step over three letters and a NUL each, matching the 12 bytes of
  // chars.
  z.types = {{-17762, 0, 0}, {-18000, 0, 4}, {-14400, 1, 8}};
  z.chars = std::string("LMT\0EST\0EDT\0", 12);
  // Times are in UTC: 07:00 on April 2 is 02:00 at -18000, and 06:00 on October 29 is 02:00 at
  // -14400.
  z.transitions = {
      {Utc(1900, 1, 1), 1}, {Utc(2000, 4, 2, 7), 2}, {Utc(2000, 10, 29, 6), 1}};
  z.footer = "EST5EDT,M3.2.0,M11.1.0";
  return z;
}

TEST(TzifTest, Version1FileUsesThirtyTwoBitData) {
  TestZone z = SampleZone();
  z.version = 0;
  // The sample's change in 1900 lies below the 32-bit minimum of -2147483648, so this test needs
  // transitions of its own.
  z.transitions = {{-2000000000, 1}, {0, 2}, {1000000000, 1}};
  const std::optional<Zone> zone = Parse(Build(z));
  ASSERT_TRUE(zone);
  EXPECT_EQ(1, zone->version);
  EXPECT_FALSE(zone->footer);
  EXPECT_EQ(std::vector<std::int64_t>({-2000000000, 0, 1000000000}),
            zone->transition_times);
  // Before the first transition type 0 applies; from the exact second of a transition on, its new
  // type does.
  EXPECT_EQ(-17762, zone->OffsetAt(-2000000001));
  EXPECT_EQ(-18000, zone->OffsetAt(-2000000000));
  EXPECT_EQ(-18000, zone->OffsetAt(-1));
  EXPECT_EQ(-14400, zone->OffsetAt(0));
  EXPECT_EQ(-14400, zone->OffsetAt(999999999));
  EXPECT_EQ(-18000, zone->OffsetAt(1000000000));
  // No footer: the last type holds for ever.
  EXPECT_EQ(-18000, zone->OffsetAt(Utc(2200, 7, 1)));
}

TEST(TzifTest, Version2And3UseSixtyFourBitDataAndFooter) {
  for (char version : {'2', '3'}) {
    TestZone z = SampleZone();
    z.version = version;
    const std::optional<Zone> zone = Parse(Build(z));
    ASSERT_TRUE(zone) << version;
    EXPECT_EQ(version - '0', zone->version);
    ASSERT_TRUE(zone->footer);
    EXPECT_EQ("EST", zone->footer->std_name);
    EXPECT_EQ("EDT", zone->footer->dst_name);
    EXPECT_EQ(-17762, zone->OffsetAt(Utc(1850, 1, 1)));
    EXPECT_EQ(-18000, zone->OffsetAt(Utc(1900, 1, 1)));
    EXPECT_EQ(-14400, zone->OffsetAt(Utc(2000, 7, 1)));
    EXPECT_EQ(-18000, zone->OffsetAt(Utc(2000, 10, 29, 6)));
    // After the last change the footer rule decides.
    EXPECT_EQ(-14400, zone->OffsetAt(Utc(2024, 7, 1)));
    // The second Sunday of March 2024 is the 10th, and 02:00 at -18000 is 07:00 UTC, so this is
    // the last second of standard time.
    EXPECT_EQ(-18000, zone->OffsetAt(Utc(2024, 3, 10, 6, 59, 59)));
    EXPECT_EQ(-14400, zone->OffsetAt(Utc(2024, 3, 10, 7)));
    EXPECT_EQ(-14400, zone->OffsetAt(Utc(2150, 7, 1)));
    // The largest instant falls in a December, when the footer gives standard time; the smallest
    // lies before the first transition and takes type 0.
    EXPECT_EQ(-18000, zone->OffsetAt(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(-17762, zone->OffsetAt(std::numeric_limits<std::int64_t>::min()));
  }
}

TEST(TzifTest, EmptyFooterKeepsLastType) {
  TestZone z = SampleZone();
  z.footer = "";
  const std::optional<Zone> zone = Parse(Build(z));
  ASSERT_TRUE(zone);
  EXPECT_FALSE(zone->footer);
  // A July date would show daylight time if a rule were applied, but the last transition leads to
  // type 1, which is standard.
  EXPECT_EQ(-18000, zone->OffsetAt(Utc(2024, 7, 1)));
}

TEST(TzifTest, WithoutTransitionsTheFooterApplies) {
  TestZone z;
  z.types = {{-18000, 0, 0}};
  z.chars = std::string("EST\0", 4);
  z.footer = "EST5EDT,M3.2.0,M11.1.0";
  // With no transition to wait for, the footer decides from the start, although the only type in
  // the file is standard time.
  std::optional<Zone> zone = Parse(Build(z));
  ASSERT_TRUE(zone);
  EXPECT_EQ(-18000, zone->OffsetAt(Utc(2024, 1, 15)));
  EXPECT_EQ(-14400, zone->OffsetAt(Utc(2024, 7, 1)));
  // Without a footer, type 0 describes every instant.
  z.footer = "";
  zone = Parse(Build(z));
  ASSERT_TRUE(zone);
  EXPECT_EQ(-18000, zone->OffsetAt(Utc(2024, 7, 1)));
}

TEST(TzifTest, ReadsLeapSecondsAndIndicators) {
  TestZone z = SampleZone();
  z.leaps = {{78796800, 1}, {94694401, 2}};
  // Indicators come one per type, not one per transition, so three types need three values.
  z.isstd = {0, 1, 0};
  z.isut = {0, 1, 0};
  const std::optional<Zone> zone = Parse(Build(z));
  ASSERT_TRUE(zone);
  ASSERT_EQ(2u, zone->leap_seconds.size());
  EXPECT_EQ(94694401, zone->leap_seconds[1].occurrence);
  EXPECT_EQ(2, zone->leap_seconds[1].correction);
  EXPECT_EQ(std::vector<bool>({false, true, false}), zone->std_indicators);
  EXPECT_EQ(std::vector<bool>({false, true, false}), zone->ut_indicators);
  EXPECT_EQ(4, zone->types[1].abbr_index);
  EXPECT_TRUE(zone->types[2].isdst);
  // Leap seconds do not move the offset.
  EXPECT_EQ(-14400, zone->OffsetAt(Utc(2000, 7, 1)));
}

TEST(TzifTest, RefusesMalformedFiles) {
  const std::string good = Build(SampleZone());
  // Each case below is a changed form of this zone, so a refusal only means something if the
  // unchanged one parses.
  ASSERT_TRUE(Parse(good));
  const std::size_t h = kSecondHeader;
  // Applies one change to a fresh sample, so the cases cannot affect each other.
  auto zone_with = [](auto change) {
    TestZone z = SampleZone();
    change(&z);
    return Build(z);
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Several cases sit just past a limit: type 3 of three types, name index 12 in 12 bytes, and 257
  // types where a one-byte index reaches 256. The huge counts would overflow a 32-bit size or
  // demand more data than the file has. Offsets with h damage the second header, those without it
  // the first. The footer of 22 characters and its two line feeds make up the 24 bytes cut off in
  // the single line feed case.
  const Case cases[] = {
      {"empty", ""},
      {"bad magic", "TZiX" + good.substr(4)},
      {"version 1 byte", zone_with([](TestZone* z) { z->version = '1'; })},
      {"version 4", zone_with([](TestZone* z) { z->version = '4'; })},
      {"version blank", zone_with([](TestZone* z) { z->version = ' '; })},
      {"second header of another version",
       good.substr(0, h + 4) + "3" + good.substr(h + 5)},
      {"no type", zone_with([](TestZone* z) {
         // The transitions go too, so that the missing type is the fault and not a transition that
         // points at one.
         z->types.clear();
         z->transitions.clear();
       })},
      {"transition type out of range",
       zone_with([](TestZone* z) { z->transitions[1].type = 3; })},
      {"abbreviation index out of range",
       zone_with([](TestZone* z) { z->types[2].abbr_index = 12; })},
      {"abbreviation without NUL", zone_with([](TestZone* z) {
         z->chars = std::string("LMT\0EST\0EDT", 11);
       })},
      {"isdst 2", zone_with([](TestZone* z) { z->types[1].isdst = 2; })},
      {"utoff -2^31", zone_with([](TestZone* z) {
         z->types[1].utoff = std::numeric_limits<std::int32_t>::min();
       })},
      {"unsorted transitions",
       zone_with([](TestZone* z) { z->transitions[2].at = 0; })},
      {"repeated transition", zone_with([](TestZone* z) {
         z->transitions[2].at = z->transitions[1].at;
       })},
      {"unsorted leap seconds", zone_with([](TestZone* z) {
         z->leaps = {{100, 1}, {50, 2}};
       })},
      {"isstdcnt not typecnt", zone_with([](TestZone* z) {
         z->isstd = {0, 1};
       })},
      {"isutcnt not typecnt", zone_with([](TestZone* z) { z->isut = {1}; })},
      {"indicator 2", zone_with([](TestZone* z) {
         z->isstd = {0, 2, 0};
       })},
      {"no footer", zone_with([](TestZone* z) { z->with_footer = false; })},
      {"unterminated footer", good.substr(0, good.size() - 1)},
      {"invalid footer",
       zone_with([](TestZone* z) { z->footer = "EST5EDT,M13.1.0,M11.1.0"; })},
      {"footer with line feed only", good.substr(0, good.size() - 24) + "\n"},
      {"absurd timecnt", WithU32(good, h + kTimecnt, 0xffffffff)},
      {"absurd typecnt", WithU32(good, h + kTypecnt, 0x7fffffff)},
      {"typecnt above 256", WithU32(good, h + kTypecnt, 257)},
      {"absurd charcnt", WithU32(good, h + kCharcnt, 0xfffffff0)},
      {"absurd leapcnt", WithU32(good, h + kLeapcnt, 0x10000000)},
      {"absurd isstdcnt", WithU32(good, h + kIsstdcnt, 0xffffffff)},
      {"absurd isutcnt", WithU32(good, h + kIsutcnt, 0xffffffff)},
      {"absurd first timecnt", WithU32(good, kTimecnt, 0xffffffff)},
      {"absurd first charcnt", WithU32(good, kCharcnt, 0xffffffff)},
  };
  for (const Case& c : cases) EXPECT_FALSE(Parse(c.bytes)) << c.what;
}

TEST(TzifTest, EveryTruncationOfRealFileIsRefused) {
  std::ifstream in("/usr/share/zoneinfo/America/New_York", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  // Where the system has no such file, the sample stands in; it also gives -14400 in July 2024, so
  // the check below holds for both.
  if (bytes.empty()) bytes = Build(SampleZone());
  const std::optional<Zone> whole = Parse(bytes);
  ASSERT_TRUE(whole);
  EXPECT_EQ(-14400, whole->OffsetAt(Utc(2024, 7, 1)));
  // A version 2+ file ends in its footer's line feed, so every proper prefix
  // is incomplete. Copies, so the sanitizer sees reads past each prefix.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const std::string prefix = bytes.substr(0, n);
    EXPECT_FALSE(Parse(prefix)) << n;
  }
}

// Takes ParseRule through its forms of text and checks the offset at an instant, in most cases
// right beside a change.
TEST(TzifTest, RuleOffsetsFollowEveryForm) {
  struct Case {
    const char* rule;
    std::int64_t at;
    std::int32_t want;
  };
  // Signs in the text run opposite to the result: "JST-9" is 9 hours east, so 32400. Rule times
  // are local to the offset in force before the change: April 7, 03:00 at +11 is April 6, 16:00
  // UTC. Without a daylight offset, daylight is one hour ahead of standard. J1/167 is January 1
  // plus 6 days and 23 hours, so January 7, 23:00; J365/-167 is December 24, 01:00 daylight time,
  // which is 00:00 UTC.
  const Case cases[] = {
      {"UTC0", Utc(2024, 7, 1), 0},
      {"JST-9", Utc(2024, 7, 1), 32400},
      {"<+0530>-5:30", Utc(2024, 7, 1), 19800},
      {"<-0330>3:30", Utc(2024, 1, 1), -12600},
      {"<+0545>-05:45:00", Utc(2024, 1, 1), 20700},
      {"LMT+4:56:02", Utc(2024, 1, 1), -17762},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2024, 3, 10, 6, 59, 59), -18000},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2024, 3, 10, 7), -14400},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2024, 11, 3, 5, 59, 59), -14400},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2024, 11, 3, 6), -18000},
      {"EST5EDT,M3.2.0/2:00:00,M11.1.0/2", Utc(2024, 7, 1), -14400},
      // A daylight name without rules changes on the US dates.
      {"EST5EDT", Utc(2024, 3, 10, 7), -14400},
      {"EST5EDT", Utc(2024, 11, 3, 6), -18000},
      {"<-03>3<-01>1,M3.2.0,M11.1.0", Utc(2024, 7, 1), -3600},
      // Southern hemisphere: daylight time spans the new year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", Utc(2024, 1, 15), 39600},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", Utc(2024, 7, 1), 36000},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", Utc(2024, 4, 6, 15, 59, 59), 39600},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", Utc(2024, 4, 6, 16), 36000},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", Utc(2024, 10, 5, 15, 59, 59), 36000},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", Utc(2024, 10, 5, 16), 39600},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", Utc(2024, 12, 31, 23, 59, 59), 39600},
      // Version 3: negative rule times (last Sundays, -2:00 and -1:00).
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", Utc(2024, 3, 31, 0, 59, 59), -10800},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", Utc(2024, 3, 31, 1), -7200},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", Utc(2024, 10, 27, 0, 59, 59), -7200},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", Utc(2024, 10, 27, 1), -10800},
      // Version 3: rule times up to 167 hours.
      {"XXX0YYY,J1/167,J365/-167", Utc(2024, 1, 7, 22, 59, 59), 0},
      {"XXX0YYY,J1/167,J365/-167", Utc(2024, 1, 7, 23), 3600},
      {"XXX0YYY,J1/167,J365/-167", Utc(2024, 12, 23, 23, 59, 59), 3600},
      {"XXX0YYY,J1/167,J365/-167", Utc(2024, 12, 24), 0},
      // Jn never counts Feb 29: J60 is March 1.
      {"XXX0YYY,J60/0,J300/0", Utc(2024, 2, 29, 23, 59, 59), 0},
      {"XXX0YYY,J60/0,J300/0", Utc(2024, 3, 1), 3600},
      {"XXX0YYY,J60/0,J300/0", Utc(2023, 3, 1), 3600},
      // n is zero-based and counts Feb 29: 59 is Feb 29 in leap years.
      {"XXX0YYY,59/0,300/0", Utc(2024, 2, 29), 3600},
      {"XXX0YYY,59/0,300/0", Utc(2023, 2, 28, 23, 59, 59), 0},
      {"XXX0YYY,59/0,300/0", Utc(2023, 3, 1), 3600},
      // Week 5 is the last: May 31 and Feb 29 2024 are fifth weekdays.
      {"XXX0YYY,M5.5.5/0,M10.1.0", Utc(2024, 5, 30, 23, 59, 59), 0},
      {"XXX0YYY,M5.5.5/0,M10.1.0", Utc(2024, 5, 31), 3600},
      {"XXX0YYY,M2.5.4/0,M10.1.0", Utc(2024, 2, 29), 3600},
      {"XXX0YYY,M2.5.4/0,M10.1.0", Utc(2024, 2, 28, 23), 0},
      // Far years.
      {"EST5EDT,M3.2.0,M11.1.0", Utc(1600, 7, 1), -14400},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(1600, 1, 1), -18000},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(-4000, 7, 1), -14400},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2100, 3, 14, 7), -14400},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(2100, 3, 14, 6, 59, 59), -18000},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(100000, 7, 1), -14400},
      {"EST5EDT,M3.2.0,M11.1.0", Utc(100000000, 1, 1), -18000},
  };
  for (const Case& c : cases) {
    const std::optional<Rule> rule = ParseRule(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    EXPECT_EQ(c.want, rule->OffsetAt(c.at)) << c.rule << " at " << c.at;
  }
}

TEST(TzifTest, RuleDaylightAllYearStaysDaylight) {
  // Daylight starts on day 0 at 00:00 standard time and ends on December 31 at 25:00 daylight
  // time, which is 00:00 standard time on January 1. The end of one year thus meets the start of
  // the next, and standard time never gets a second.
  for (const char* text : {"EST5EDT,0/0,J365/25", "<-03>3<-02>,0/0,J365/25"}) {
    const std::optional<Rule> rule = ParseRule(text);
    ASSERT_TRUE(rule) << text;
    const std::int32_t dst = rule->dst_utoff;
    for (std::int64_t year : {1899, 1970, 2023, 2024, 2100, 2400}) {
      // Covers the year and a day on both sides. The step of 7 hours and 13 seconds drifts, so
      // samples do not keep hitting the same times of day.
      for (std::int64_t t = Utc(year, 1, 1) - 86400;
           t < Utc(year + 1, 1, 1) + 86400; t += 3600 * 7 + 13) {
        ASSERT_EQ(dst, rule->OffsetAt(t)) << text << " at " << t;
      }
      // Exactly at the new year in local time.
      const std::int64_t local_new_year = Utc(year, 1, 1) - rule->std_utoff;
      // The steps above could jump over the seam between two years, so the seconds before, at and
      // after it are tested directly.
      for (std::int64_t d = -1; d <= 1; ++d) {
        EXPECT_EQ(dst, rule->OffsetAt(local_new_year + d)) << text;
      }
    }
  }
}

TEST(TzifTest, RuleRepeatsEvery400YearsAndTakesAnyInstant) {
  const std::optional<Rule> rule = ParseRule("AEST-10AEDT,M10.1.0,M4.1.0/3");
  ASSERT_TRUE(rule);
  // 400 Gregorian years have 146097 days, exactly 20871 weeks, so dates, weekdays and leap years
  // all repeat after them.
  constexpr std::int64_t kCycle = 146097LL * 86400;
  // The extra 7 seconds move the time of day a little with every sample.
  for (std::int64_t t = Utc(2000, 1, 1); t < Utc(2001, 1, 1); t += 86400 + 7) {
    for (std::int64_t k : {-1000000LL, -5LL, 1LL, 3LL, 1000000LL}) {
      ASSERT_EQ(rule->OffsetAt(t), rule->OffsetAt(t + k * kCycle)) << t;
    }
  }
  // At the ends of the 64-bit range, shifting by an offset or stepping to a neighbouring year
  // could overflow, so it is enough that the answer is one of the rule's two offsets.
  for (std::int64_t t :
       {std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::min() + 1,
        std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::int64_t>::max() - 1, std::int64_t{0}}) {
    const std::int32_t offset = rule->OffsetAt(t);
    EXPECT_TRUE(offset == 36000 || offset == 39600) << t;
  }
}

// Checks that ParseRule refuses the whole text for one bad part, leftover characters at the end
// included.
TEST(TzifTest, RuleRefusesMalformedText) {
  // Number limits are tried one step outside: month 0 and 13, week 0 and 6, weekday 7, J0 and
  // J366, zero-based day 366, hour 25 in an offset and 168 in a rule time. Names need at least
  // three characters, with or without angle brackets.
  const char* const cases[] = {
      "",
      "E5",
      "EST",
      "5",
      "EST+",
      "EST25",
      "EST5:60",
      "EST5:00:60",
      "<AB>5",
      "<+05",
      "<+0 5>-5",
      "EST5 ",
      "EST5EDT,",
      "EST5EDT,M3.2.0",
      "EST5EDT,M3.2.0,",
      "EST5EDT,M3.2.0,M11.1.0,",
      "EST5EDT,M13.1.0,M11.1.0",
      "EST5EDT,M0.1.0,M11.1.0",
      "EST5EDT,M3.6.0,M11.1.0",
      "EST5EDT,M3.0.0,M11.1.0",
      "EST5EDT,M3.2.7,M11.1.0",
      "EST5EDT,M3.2,M11.1.0",
      "EST5EDT,J0,J365",
      "EST5EDT,J366,J1",
      "EST5EDT,366,1",
      "EST5EDT,M3.2.0/168,M11.1.0",
      "EST5EDT,M3.2.0/-168,M11.1.0",
      "EST5EDT,M3.2.0/2:60,M11.1.0",
      "EST5EDT,M3.2.0/,M11.1.0",
      "EST5EDT25,M3.2.0,M11.1.0",
      "EST5ED,M3.2.0,M11.1.0",
      "EST5EDT;M3.2.0,M11.1.0",
      "EST5EDT,M3.2.0,M11.1.0x",
      "Asia/Tokyo",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseRule(text)) << text;
}

}  // namespace
}  // namespace parley::tzif
