/*
 * Runs ZoneCache over files in a temporary directory and checks the parsed zone by pointer
 * identity and by its offset at one instant. One test follows a single path through a repeated
 * read and a rewrite; the other feeds it paths that yield no zone. Both borrow real system zone
 * data and skip themselves when it is absent.
 */
#include "zones/zone_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "testutil/temp_dir.h"
#include "util/file.h"

namespace parley {
namespace {

using test::TempDir;
using test::WriteFile;

const char kTokyo[] = "/usr/share/zoneinfo/Asia/Tokyo";
const char kKolkata[] = "/usr/share/zoneinfo/Asia/Kolkata";

TEST(ZoneCacheTest, ASettledFileIsParsedOnceAndAChangedOneAgain) {
  if (!std::filesystem::exists(kTokyo)) GTEST_SKIP() << "no zone files";
  TempDir dir;
  const std::string path = dir.File("Zone");
  WriteFile(path, ReadWholeFile(kTokyo));
  ZoneCache zones(std::chrono::nanoseconds(0));  // keeps a file at once
  const std::shared_ptr<const tzif::Zone> first = zones.ZoneFile(path);
  ASSERT_NE(nullptr, first);
  // Equal pointers mean the second call returned the same parsed object; a fresh parse would give
  // another address.
  EXPECT_EQ(first, zones.ZoneFile(path));
  EXPECT_EQ(9 * 3600, first->OffsetAt(1700000000));
  test::NextTick();
  WriteFile(path, ReadWholeFile(kKolkata));
  const std::shared_ptr<const tzif::Zone> second = zones.ZoneFile(path);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(5 * 3600 + 1800, second->OffsetAt(1700000000));
}

TEST(ZoneCacheTest, FilesThatHoldNoZoneGiveNull) {
  if (!std::filesystem::exists(kTokyo)) GTEST_SKIP() << "no zone files";
  TempDir dir;
  WriteFile(dir.File("text"), "not zone data\n");
  // The valid data is followed by 2097152 newline bytes.
  WriteFile(dir.File("huge"), ReadWholeFile(kTokyo) + std::string(2 << 20, '\n'));
  ZoneCache zones;
  for (const std::string& path :
       {dir.File("text"), dir.File("huge"), dir.File("missing"), dir.path()}) {
    EXPECT_EQ(nullptr, zones.ZoneFile(path)) << path;
    EXPECT_EQ(nullptr, zones.ZipEntry(path, "Asia/Tokyo")) << path;
  }
}

}  // namespace
}  // namespace parley
