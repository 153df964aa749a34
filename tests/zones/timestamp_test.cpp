/*
 * Checks that a timestamp which is not exactly a valid date and time gives 0001-01-01 00:00:00,
 * and that real leap days pass.
 */
#include "zones/timestamp.h"

#include <gtest/gtest.h>

#include "zones/zone.h"

namespace parley {
namespace {

TEST(TimestampTest, UnreadableTimestampIsZeroTime) {
  // Some cases keep the 19 characters of a good timestamp, such as the one with a leading blank,
  // so checking the length alone would not refuse them.
  const char* const cases[] = {
      "2024-13-01 00:00:00", "2024-00-01 00:00:00", "2023-02-29 00:00:00",
      "2024-02-30 00:00:00", "2024-04-31 00:00:00", "2024-03-00 00:00:00",
      "2024-03-01 24:00:00", "2024-03-01 23:60:00", "2024-03-01 23:59:60",
      "2024-03-01T14:05:09", " 2024-03-01 14:05:0", "2024-03-01 14:05:09 ",
      "2024-3-01 14:05:09",  "2024-03-01 1:05:09",  "2024-03-01 14:05:09.5",
      "+024-03-01 14:05:09", "2024-03-01 14:05:-9", "2024/03/01 14:05:09",
      "2024-03-01  14:05:0", "abcd-ef-gh ij:kl:mn",
  };
  for (const char* text : cases) {
    EXPECT_EQ("0001-01-01 00:00:00", TimeStringToTimeInLocation(text, Zone()))
        << text;
  }
  EXPECT_EQ("2024-02-29 00:00:00",
            TimeStringToTimeInLocation("2024-02-29 00:00:00", Zone()));
  // 2000 is a leap year because it divides by 400.
  EXPECT_EQ("2000-02-29 23:59:59",
            TimeStringToTimeInLocation("2000-02-29 23:59:59", Zone()));
}

}  // namespace
}  // namespace parley
