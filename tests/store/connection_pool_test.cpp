/*
 * Checks how pooled SQLite connections are configured, shared and reused. The tests open a pool on
 * a new database file and let the end of a handle's scope give its connection back. Two of them
 * keep the raw sqlite3 pointer of a first handle and compare it with a later one, so that what
 * they find afterwards is known to concern the same connection.
 */
#include "store/connection_pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "testutil/temp_dir.h"

namespace parley {
namespace {

// A pool on a file of its own, in a fresh temporary directory.
class ConnectionPoolTest : public testing::Test {
 protected:
  test::TempDir dir_;
  // Must stay below dir_, whose File call builds it: members are initialised in declaration order.
  const std::string path_ = dir_.File("chat.db");
};

TEST_F(ConnectionPoolTest, NewConnectionsGetTheThreeSettings) {
  ConnectionPool pool(path_);
  ConnectionPool::Handle handle = pool.Acquire();
  ASSERT_TRUE(handle.ok());
  struct Case {
    const char* pragma;
    std::string want;
  };
  // Synchronous 1 is SQLite's NORMAL. The last two rows hold SQLite's usual defaults, so a pool
  // that changed them would fail here.
  const Case kCases[] = {{"PRAGMA busy_timeout", "5000"},
                         {"PRAGMA locking_mode", "normal"},
                         {"PRAGMA synchronous", "1"},
                         {"PRAGMA journal_mode", "delete"},
                         {"PRAGMA foreign_keys", "0"}};
  for (const Case& c : kCases) {
    std::string failure;
    sqlite3_stmt* stmt = handle.Prepare(c.pragma, &failure);
    ASSERT_NE(stmt, nullptr) << failure;
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    EXPECT_EQ(c.want,
              reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)))
        << c.pragma;
  }
}

TEST_F(ConnectionPoolTest, ABusyTimeOutSetForOneHandleEndsWithIt) {
  ConnectionPool pool(path_);
  const auto busyTimeout = [](ConnectionPool::Handle& handle) {
    std::string failure;
    sqlite3_stmt* stmt = handle.Prepare("PRAGMA busy_timeout", &failure);
    EXPECT_NE(stmt, nullptr) << failure;
    EXPECT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    const int ms = sqlite3_column_int(stmt, 0);
    // The value is read first, since a reset ends the row. A repeat call on the same cached
    // statement can then start at its row again.
    sqlite3_reset(stmt);
    return ms;
  };
  sqlite3* db = nullptr;
  {
    ConnectionPool::Handle handle = pool.Acquire();
    ASSERT_TRUE(handle.ok());
    db = handle.db();
    handle.SetBusyTimeout(1234);
    EXPECT_EQ(1234, busyTimeout(handle));
    handle.SetBusyTimeout(0);
    EXPECT_EQ(0, busyTimeout(handle));
  }
  ConnectionPool::Handle handle = pool.Acquire();
  // Without this check a brand new connection, which starts with the default timeout, would
  // satisfy the next line as well.
  ASSERT_EQ(db, handle.db());
  EXPECT_EQ(kBusyTimeoutMs, busyTimeout(handle));
}

TEST_F(ConnectionPoolTest, KeepsAtMostTwoIdleConnections) {
  ConnectionPool pool(path_);
  {
    ConnectionPool::Handle a = pool.Acquire();
    ConnectionPool::Handle b = pool.Acquire();
    ConnectionPool::Handle c = pool.Acquire();
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_NE(a.db(), b.db());
    EXPECT_NE(b.db(), c.db());
    EXPECT_EQ(0u, pool.TEST_IdleCount());
  }
  // Three connections came back at the end of the block, but the count stops at kMaxIdle.
  EXPECT_EQ(ConnectionPool::kMaxIdle, pool.TEST_IdleCount());
  pool.Close();
  EXPECT_EQ(0u, pool.TEST_IdleCount());
  // The pool still works after Close. The temporary handle dies with this statement, so its
  // connection is already idle on the next line.
  EXPECT_TRUE(pool.Acquire().ok());
  EXPECT_EQ(1u, pool.TEST_IdleCount());
}

TEST_F(ConnectionPoolTest, StatementsArePreparedOncePerConnectionAndReset) {
  ConnectionPool pool(path_);
  constexpr std::string_view kSql = "SELECT ?";
  sqlite3* db = nullptr;
  sqlite3_stmt* first = nullptr;
  {
    ConnectionPool::Handle handle = pool.Acquire();
    std::string failure;
    db = handle.db();
    first = handle.Prepare(kSql, &failure);
    ASSERT_NE(first, nullptr) << failure;
    EXPECT_EQ(first, handle.Prepare(kSql, &failure));
    sqlite3_bind_text(first, 1, "bound", -1, SQLITE_STATIC);
    // Left on its row with a value bound, so the handle's end has both to clean up.
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(first));
  }
  ConnectionPool::Handle handle = pool.Acquire();
  ASSERT_EQ(db, handle.db());
  std::string failure;
  sqlite3_stmt* again = handle.Prepare(kSql, &failure);
  EXPECT_EQ(first, again);
  EXPECT_FALSE(sqlite3_stmt_busy(again));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(again));
  // An unbound parameter reads as NULL, so the old binding is gone too.
  EXPECT_EQ(SQLITE_NULL, sqlite3_column_type(again, 0));

  EXPECT_EQ(nullptr, handle.Prepare("SELEC nothing", &failure));
  EXPECT_EQ("near \"SELEC\": syntax error", failure);
}

}  // namespace
}  // namespace parley

