#include "http/page_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace parley {
namespace {

using test::TempDir;
using test::WriteFile;

// Sets both file times to 2000-01-01; the status-change time becomes now.
void SetOldTimes(const std::string& path) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = 946684800;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// Past one tick of the file system's clock, so that a change made now
// carries a different status-change time than one made before.
void NextTick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST(PageFileCacheTest, KeepsASettledFileAndRereadsNothingWhileItIsUnchanged) {
  TempDir dir;
  const std::string path = dir.File("root.js");
  WriteFile(path, "console.log(1);\n");
  SetOldTimes(path);
  PageFileCache cache(std::chrono::nanoseconds(0));
  EXPECT_EQ("console.log(1);\n", *cache.Read(path));
  EXPECT_EQ("console.log(1);\n", *cache.Read(path));
  EXPECT_EQ("console.log(1);\n", *cache.Read(path));
  EXPECT_EQ(1u, cache.TEST_DiskReads());
}

TEST(PageFileCacheTest, EditWithSameSizeAndSameModificationTimeShowsAtOnce) {
  TempDir dir;
  const std::string path = dir.File("root.js");
  WriteFile(path, "version 1\n");
  SetOldTimes(path);
  PageFileCache cache(std::chrono::nanoseconds(0));
  ASSERT_EQ("version 1\n", *cache.Read(path));
  NextTick();
  WriteFile(path, "version 2\n");  // same size, then the same mtime again
  SetOldTimes(path);
  EXPECT_EQ("version 2\n", *cache.Read(path));
  EXPECT_EQ("version 2\n", *cache.Read(path));
  EXPECT_EQ(2u, cache.TEST_DiskReads());
}

TEST(PageFileCacheTest, ReplacementByRenameWithSameSizeAndTimesShowsAtOnce) {
  TempDir dir;
  const std::string path = dir.File("root.js");
  const std::string next = dir.File("root.js.new");
  WriteFile(path, "version 1\n");
  SetOldTimes(path);
  PageFileCache cache(std::chrono::nanoseconds(0));
  ASSERT_EQ("version 1\n", *cache.Read(path));
  WriteFile(next, "version 2\n");
  SetOldTimes(next);
  ASSERT_EQ(0, std::rename(next.c_str(), path.c_str()));
  EXPECT_EQ("version 2\n", *cache.Read(path));
}

TEST(PageFileCacheTest, AFileChangedJustNowIsReadOnEveryCall) {
  TempDir dir;
  const std::string path = dir.File("root.js");
  WriteFile(path, "version 1\n");
  PageFileCache cache;  // the server's settling time
  EXPECT_EQ("version 1\n", *cache.Read(path));
  WriteFile(path, "version 2\n");
  EXPECT_EQ("version 2\n", *cache.Read(path));
  EXPECT_EQ("version 2\n", *cache.Read(path));
  EXPECT_EQ(3u, cache.TEST_DiskReads());
}

TEST(PageFileCacheTest, MissingOrDeletedFileReadsAsEmpty) {
  TempDir dir;
  const std::string path = dir.File("root.css");
  PageFileCache cache(std::chrono::nanoseconds(0));
  EXPECT_EQ("", *cache.Read(path));
  WriteFile(path, "body {}\n");
  SetOldTimes(path);
  EXPECT_EQ("body {}\n", *cache.Read(path));
  ASSERT_EQ(0, std::remove(path.c_str()));
  EXPECT_EQ("", *cache.Read(path));
  EXPECT_EQ("", *cache.Read(dir.path()));  // a directory reads as empty
}

TEST(PageFileCacheTest, BytesHandedOutStayValidAfterTheFileChanges) {
  TempDir dir;
  const std::string path = dir.File("index.html");
  WriteFile(path, "<p>old</p>\n");
  SetOldTimes(path);
  PageFileCache cache(std::chrono::nanoseconds(0));
  std::shared_ptr<const std::string> held = cache.Read(path);
  NextTick();
  WriteFile(path, "<p>new page</p>\n");
  EXPECT_EQ("<p>new page</p>\n", *cache.Read(path));
  EXPECT_EQ("<p>old</p>\n", *held);
}

TEST(PageFileCacheTest, PageHandlersAndTemplateShowAnEditOnTheNextRequest) {
  test::ServerHarness h;
  ASSERT_EQ("console.log('chat');\n", h.Serve("GET", "/root.js").body);
  ASSERT_EQ("<main></main>\n", h.Serve("GET", "/messages").body);
  ASSERT_EQ("<!doctype html><title>chat</title>\n", h.Serve("GET", "/").body);
  for (const char* name : {"root.js", "messages.html", "index.html"}) {
    SetOldTimes(h.dir().File(name));
  }
  NextTick();
  WriteFile(h.dir().File("root.js"), "console.log('CHAT');\n");
  WriteFile(h.dir().File("messages.html"), "<main>[{{body}}]</main>\n");
  WriteFile(h.dir().File("index.html"), "<!doctype html><title>CHAT</title>\n");
  EXPECT_EQ("console.log('CHAT');\n", h.Serve("GET", "/root.js").body);
  EXPECT_EQ("<main>[]</main>\n", h.Serve("GET", "/messages").body);
  EXPECT_EQ("<!doctype html><title>CHAT</title>\n", h.Serve("GET", "/").body);
}

TEST(PageFileCacheTest, ConcurrentReadersAlwaysSeeOneWholeVersion) {
  TempDir dir;
  const std::string path = dir.File("root.js");
  const std::string a(4096, 'a');
  const std::string b(4096, 'b');
  WriteFile(path, a);
  PageFileCache cache(std::chrono::nanoseconds(0));
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::shared_ptr<const std::string> bytes = cache.Read(path);
        ASSERT_TRUE(*bytes == a || *bytes == b);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    const std::string next = dir.File("next");
    WriteFile(next, i % 2 ? a : b);
    ASSERT_EQ(0, std::rename(next.c_str(), path.c_str()));
  }
  for (std::thread& t : readers) t.join();
  WriteFile(dir.File("next"), b);
  ASSERT_EQ(0, std::rename(dir.File("next").c_str(), path.c_str()));
  EXPECT_EQ(b, *cache.Read(path));
}

}  // namespace
}  // namespace parley
