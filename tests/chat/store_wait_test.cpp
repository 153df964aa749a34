// Reads while another process holds the SQLite file's exclusive lock: each
// request waits for the lock once, so a lock held longer than one busy
// time-out and shorter than two makes every read answer its empty reply,
// as the read fails.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "store/database.h"
#include "testutil/fake_http.h"

namespace parley {
namespace {

constexpr int kBusyTimeoutMs = 1000;
// After one busy time-out, well before the end of a second one.
constexpr auto kHold = std::chrono::milliseconds(kBusyTimeoutMs * 3 / 2);

TEST(StoreWaitTest, AReadWaitsForAnotherProcesssLockOnce) {
  struct Case {
    const char* target;
    std::string held;      // the reply while the lock is held
    std::string released;  // the reply after it
  };
  const Case kCases[] = {
      {"/messages", "<main></main>\n",
       "<main><p>1<br><span class=\"username\">ann</span><br><span "
       "class=\"timestamp\">"},
      {"/messages/length", "{\"length\":0}\n", "{\"length\":1}\n"},
  };
  for (const Case& c : kCases) {
    test::ServerHarness h;
    static_cast<Database&>(*h.server().Database)
        .TEST_SetBusyTimeout(kBusyTimeoutMs);
    ASSERT_EQ(200, h.Serve("PUT", "/username", "{\"username\":\"ann\"}").status);
    ASSERT_EQ(200, h.Serve("PUT", "/messages", "{\"message\":\"hi\"}").status);
    ASSERT_EQ(0, h.Serve("GET", c.target).body.find(c.released)) << c.target;

    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(h.dir().File("chat.db").c_str(), &other));
    // The server may still be reading after the post (its change feed).
    sqlite3_busy_timeout(other, 30000);
    // A write first, so that nothing kept from before holds: the read must
    // read the file.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "PRAGMA user_version = 7",
                                      nullptr, nullptr, nullptr));
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
    std::thread release([other] {
      std::this_thread::sleep_for(kHold);
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    });
    const test::FakeResponseWriter held = h.Serve("GET", c.target);
    release.join();
    sqlite3_close(other);
    EXPECT_EQ(200, held.status) << c.target;
    EXPECT_EQ(c.held, held.body) << c.target;
    EXPECT_EQ(0, h.Serve("GET", c.target).body.find(c.released)) << c.target;
  }
}

// A file that nothing has written since it was read is not read again:
// with the count kept, a poll while another process holds the lock (and
// has written nothing) answers that count without waiting; that process's
// insert is in the next poll after its commit.
TEST(StoreWaitTest, APollOfAnUnwrittenFileDoesNotWaitForItsLock) {
  test::ServerHarness h;
  auto& database = static_cast<Database&>(*h.server().Database);
  database.TEST_SetBusyTimeout(kBusyTimeoutMs);
  ASSERT_EQ(200, h.Serve("PUT", "/username", "{\"username\":\"ann\"}").status);
  ASSERT_EQ(200, h.Serve("PUT", "/messages", "{\"message\":\"hi\"}").status);
  ASSERT_EQ("{\"length\":1}\n", h.Serve("GET", "/messages/length").body);
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(h.dir().File("chat.db").c_str(), &other));
  sqlite3_busy_timeout(other, 30000);
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  // Without the watch (a file system it does not trust) the poll waits
  // out the busy time-out and fails.
  EXPECT_EQ(database.TEST_Watching() ? "{\"length\":1}\n" : "{\"length\":0}\n",
            h.Serve("GET", "/messages/length").body);
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(other,
                         "INSERT INTO messages (ip_address, content) "
                         "VALUES ('10.0.0.9', 'from another process'); COMMIT",
                         nullptr, nullptr, nullptr));
  EXPECT_EQ("{\"length\":2}\n", h.Serve("GET", "/messages/length").body);
  sqlite3_close(other);
}

}  // namespace
}  // namespace parley
