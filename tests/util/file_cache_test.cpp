/*
 * Checks when the cache may answer from memory and when it has to go back to the disk. The tests
 * write real files in a TempDir, change them by rewriting, renaming or deleting, and compare both
 * the bytes returned and, in many cases, the count of disk reads. A file is kept only once its
 * last change is a settle period old, so most tests set that period to zero and one drives the
 * clock by hand. The later tests cover size limits, the lifetime of returned bytes, and readers
 * running alongside a writer.
 */
#include "util/file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testutil/temp_dir.h"

namespace parley {
namespace {

using test::NextTick;
using test::SetOldTimes;
using test::TempDir;
using test::WriteFile;

// Keeps a file as soon as it is read, however recently it changed.
FileCache::Options settledAtOnce() {
  FileCache::Options options;
  options.settle = std::chrono::nanoseconds(0);
  return options;
}

TEST(FileCacheTest, KeepsASettledFileAndRereadsNothingWhileItIsUnchanged) {
  TempDir dir;
  const std::string path = dir.File("root.js");
  WriteFile(path, "console.log(1);\n");
  ASSERT_TRUE(SetOldTimes(path));
  FileCache cache(settledAtOnce());
  EXPECT_EQ("console.log(1);\n", *cache.Read(path).bytes);
  EXPECT_EQ("console.log(1);\n", *cache.Read(path).bytes);
  EXPECT_EQ("console.log(1);\n", *cache.Read(path).bytes);
  // The bytes alone would look right even without a cache; the count shows that the second and
  // third Read were answered from memory.
  EXPECT_EQ(1u, cache.TEST_DiskReads());
}

TEST(FileCacheTest, EditWithSameSizeAndSameModificationTimeShowsAtOnce) {
  TempDir dir;
  const std::string path = dir.File("root.js");
  WriteFile(path, "version 1\n");
  ASSERT_TRUE(SetOldTimes(path));
  FileCache cache(settledAtOnce());
  ASSERT_EQ("version 1\n", *cache.Read(path).bytes);
  // The rewrite below keeps the path, the size and the modification time, which leaves the
  // status-change time to tell the versions apart. Without this wait both versions could fall in
  // one tick of the file system's clock and look the same.
  NextTick();
  WriteFile(path, "version 2\n");  // same size, then the same mtime again
  ASSERT_TRUE(SetOldTimes(path));
  EXPECT_EQ("version 2\n", *cache.Read(path).bytes);
  EXPECT_EQ("version 2\n", *cache.Read(path).bytes);
  // One read for each version: the third Read finds version 2 already kept.
  EXPECT_EQ(2u, cache.TEST_DiskReads());
}

TEST(FileCacheTest, ReplacementByRenameWithSameSizeAndTimesShowsAtOnce) {
  TempDir dir;
  const std::string path = dir.File("root.js");
  const std::string next = dir.File("root.js.new");
  WriteFile(path, "version 1\n");
  ASSERT_TRUE(SetOldTimes(path));
  FileCache cache(settledAtOnce());
  ASSERT_EQ("version 1\n", *cache.Read(path).bytes);
  // Both files exist at the same time, so their inode numbers differ. That sets the replacement
  // apart even when its size and both set times equal those of the old file, and no NextTick is
  // needed before it.
  WriteFile(next, "version 2\n");
  ASSERT_TRUE(SetOldTimes(next));
  ASSERT_EQ(0, std::rename(next.c_str(), path.c_str()));
  EXPECT_EQ("version 2\n", *cache.Read(path).bytes);
}

TEST(FileCacheTest, AFileChangedJustNowIsReadOnEveryCall) {
  TempDir dir;
  const std::string path = dir.File("root.js");
  WriteFile(path, "version 1\n");
  // No old times are set here and the default options apply, so the file is still too fresh to
  // keep. Rewriting it with the same size, perhaps within one clock tick, must therefore still
  // show.
  FileCache cache;  // the server's settling time
  EXPECT_EQ("version 1\n", *cache.Read(path).bytes);
  WriteFile(path, "version 2\n");
  EXPECT_EQ("version 2\n", *cache.Read(path).bytes);
  EXPECT_EQ("version 2\n", *cache.Read(path).bytes);
  // Three calls, three reads: even the last one, with nothing changed since the call before, goes
  // to the disk.
  EXPECT_EQ(3u, cache.TEST_DiskReads());
}

TEST(FileCacheTest, MissingOrDeletedFileReadsAsEmpty) {
  TempDir dir;
  const std::string path = dir.File("root.css");
  FileCache cache(settledAtOnce());
  // bytes can be dereferenced even when there is no file; a missing file gives an empty string,
  // not a null pointer.
  EXPECT_EQ("", *cache.Read(path).bytes);
  WriteFile(path, "body {}\n");
  ASSERT_TRUE(SetOldTimes(path));
  // The empty answer for the missing file must not stick: the file shows as soon as it exists, and
  // its deletion below shows just as soon.
  EXPECT_EQ("body {}\n", *cache.Read(path).bytes);
  ASSERT_EQ(0, std::remove(path.c_str()));
  EXPECT_EQ("", *cache.Read(path).bytes);
  EXPECT_EQ("", *cache.Read(dir.path()).bytes);  // a directory reads as empty
}

TEST(FileCacheTest, KeepsAFileOnlyOnceItsLastChangeIsASettlePeriodPast) {
  TempDir dir;
  const std::string path = dir.File("index.html");
  WriteFile(path, "<p>page</p>\n");
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // The settle period counts from the later of the modification and status-change times, here
  // joined into one nanosecond count: 5 s and 7 ns become 5000000007.
  const std::int64_t changed = std::max(
      std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
      std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec);
  std::int64_t now = changed;
  FileCache::Options options;
  options.settle = std::chrono::seconds(2);
  // The lambda holds a reference, so assigning to now moves the cache's clock. now is declared
  // before the cache and so outlives it.
  options.now_ns = [&now] { return now; };
  FileCache cache(options);
  // Each row: the clock, then how many disk reads two more Reads add.
  const struct {
    std::int64_t after_change_ns;
    std::uint64_t disk_reads;
  } kSteps[] = {
      {0, 2},                      // just changed: read every time
      {1999999999, 2},             // a nanosecond short of the settle period
      {2000000000, 1},             // settled: read once, then kept
      {60000000000, 0},            // still kept
  };
  std::uint64_t before = 0;
  // The steps build on one another and must stay in this order. At exactly 2000000000 ns the first
  // Read still goes to the disk, as nothing was kept earlier, and the second is answered from
  // memory, hence 1; the last step then finds the file kept and adds 0.
  for (const auto& step : kSteps) {
    now = changed + step.after_change_ns;
    EXPECT_EQ("<p>page</p>\n", *cache.Read(path).bytes);
    EXPECT_EQ("<p>page</p>\n", *cache.Read(path).bytes);
    EXPECT_EQ(step.disk_reads, cache.TEST_DiskReads() - before)
        << step.after_change_ns << " ns after the change";
    // TEST_DiskReads counts from the cache's creation, so each step is measured against the total
    // left by the one before.
    before = cache.TEST_DiskReads();
  }
}

TEST(FileCacheTest, ReadsPastTheLimitsAreNotWholeAndNotKept) {
  TempDir dir;
  WriteFile(dir.File("five"), "12345");
  WriteFile(dir.File("six"), "123456");
  ASSERT_TRUE(SetOldTimes(dir.File("five")));
  ASSERT_TRUE(SetOldTimes(dir.File("six")));
  FileCache::Options options = settledAtOnce();
  // Five bytes is the bound itself: "12345" just fits and "123456" is one byte over.
  options.limits = FileLimits{5, true};
  FileCache cache(options);
  // The second round shows what was kept: "five" adds no read, while "six" and the directory add
  // one each again, giving 3 + 2 = 5.
  for (int round = 0; round < 2; ++round) {
    const FileCache::Bytes five = cache.Read(dir.File("five"));
    EXPECT_TRUE(five.whole);
    EXPECT_EQ("12345", *five.bytes);
    const FileCache::Bytes six = cache.Read(dir.File("six"));
    EXPECT_FALSE(six.whole);
    EXPECT_EQ("", *six.bytes);
    EXPECT_FALSE(cache.Read(dir.path()).whole);
  }
  // The file within the limits was read once; the others at every call.
  EXPECT_EQ(5u, cache.TEST_DiskReads());
}

TEST(FileCacheTest, BytesHandedOutStayValidAfterTheFileChanges) {
  TempDir dir;
  const std::string path = dir.File("index.html");
  WriteFile(path, "<p>old</p>\n");
  ASSERT_TRUE(SetOldTimes(path));
  FileCache cache(settledAtOnce());
  // Sharing ownership keeps the old string alive after the cache has moved on to the new page; a
  // plain reference would depend on the cache's own copy.
  std::shared_ptr<const std::string> held = cache.Read(path).bytes;
  NextTick();
  WriteFile(path, "<p>new page</p>\n");
  EXPECT_EQ("<p>new page</p>\n", *cache.Read(path).bytes);
  EXPECT_EQ("<p>old</p>\n", *held);
}

TEST(FileCacheTest, ConcurrentReadersAlwaysSeeOneWholeVersion) {
  TempDir dir;
  const std::string path = dir.File("root.js");
  // Each version is one repeated letter, so a mixture of the two, or a short read, equals neither
  // string.
  const std::string a(4096, 'a');
  const std::string b(4096, 'b');
  WriteFile(path, a);
  FileCache cache(settledAtOnce());
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::shared_ptr<const std::string> bytes = cache.Read(path).bytes;
        // A failed ASSERT returns from the lambda, so it ends this reader only and the thread can
        // still be joined.
        ASSERT_TRUE(*bytes == a || *bytes == b);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    // Each version is written under another name and renamed into place. Writing to path directly
    // would truncate it first and let readers see an empty or partial file.
    const std::string next = dir.File("next");
    WriteFile(next, i % 2 ? a : b);
    ASSERT_EQ(0, std::rename(next.c_str(), path.c_str()));
  }
  for (std::thread& t : readers) t.join();
  // The loop ends at i = 49, which is odd, so it leaves a in place. Writing b now makes the last
  // Read prove that the cache did not hold on to the loop's final version.
  WriteFile(dir.File("next"), b);
  ASSERT_EQ(0, std::rename(dir.File("next").c_str(), path.c_str()));
  EXPECT_EQ(b, *cache.Read(path).bytes);
}

}  // namespace
}  // namespace parley
