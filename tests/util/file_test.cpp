/*
 * Checks ReadFile and ReadWholeFile against real files, a FIFO, a directory and a missing path,
 * and that a stable read reports the same identity as stat.
 */
#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testutil/temp_dir.h"

namespace parley {
namespace {

using test::TempDir;
using test::WriteFile;

TEST(FileTest, ReadsWithinTheLimitsOnly) {
  TempDir dir;
  WriteFile(dir.File("five"), "12345");
  WriteFile(dir.File("six"), "123456");
  // Nobody opens the FIFO for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(0, mkfifo(dir.File("fifo").c_str(), 0600));
  const FileLimits five{5, true};
  struct Case {
    std::string path;
    FileLimits limits;
    bool whole;
    const char* bytes;
  };
  const Case kCases[] = {
      {dir.File("five"), {}, true, "12345"},
      {dir.File("five"), five, true, "12345"},
      {dir.File("six"), five, false, ""},
      {dir.File("fifo"), five, false, ""},  // refused without blocking
      {dir.path(), five, false, ""},
      {dir.path(), {}, false, ""},
      {dir.File("missing"), {}, false, ""},
  };
  for (const Case& c : kCases) {
    const FileContent content = ReadFile(c.path, c.limits);
    EXPECT_EQ(c.whole, content.whole) << c.path;
    // In these cases nothing changes a file during the read, so stable is expected to agree with
    // whole. A refused read also hands out no partial bytes.
    EXPECT_EQ(c.whole, content.stable) << c.path;
    EXPECT_EQ(c.bytes, content.bytes) << c.path;
  }
  EXPECT_EQ("12345", ReadWholeFile(dir.File("five")));
  EXPECT_EQ("", ReadWholeFile(dir.File("missing")));
}

TEST(FileTest, AStableReadCarriesTheIdentityStatShows) {
  TempDir dir;
  WriteFile(dir.File("f"), "content");
  const FileContent content = ReadFile(dir.File("f"));
  ASSERT_TRUE(content.stable);
  struct stat st;
  // Nothing touches the file between the read and this call, so both must see the same identity,
  // including the 7 bytes of "content".
  ASSERT_EQ(0, ::stat(dir.File("f").c_str(), &st));
  EXPECT_EQ(FileIdentity::Of(st), content.identity);
  EXPECT_EQ(7, content.identity.size);
}

}  // namespace
}  // namespace parley
