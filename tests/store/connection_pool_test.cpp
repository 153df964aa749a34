#include "store/connection_pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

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
  ASSERT_EQ(db, handle.db());
  EXPECT_EQ(LockWait().count(), busyTimeout(handle));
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


namespace parley {
namespace {

// Runs one statement on `h`; its SQLite result code.
int run(ConnectionPool::Handle& h, std::string_view sql) {
  std::string failure;
  sqlite3_stmt* stmt = h.Prepare(sql, &failure);
  if (stmt == nullptr) return SQLITE_ERROR;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  return sqlite3_extended_errcode(h.db()) == SQLITE_READONLY_DBMOVED
             ? SQLITE_READONLY_DBMOVED
             : rc;
}

TEST_F(ConnectionPoolTest, OneProcessAloneClaimsTheFile) {
  ConnectionPool first(path_);
  ConnectionPool second(path_);
  EXPECT_TRUE(first.Claim());
  // Another open description of the side file, as another process has.
  EXPECT_FALSE(second.Claim());
  {
    ConnectionPool third(path_);
    EXPECT_FALSE(third.Claim());
  }
  EXPECT_TRUE(std::filesystem::exists(path_ + ".lock"));
  // A directory that is not there takes nothing and stops nothing.
  ConnectionPool nowhere(dir_.File("no/such/chat.db"));
  EXPECT_TRUE(nowhere.Claim());
}

TEST_F(ConnectionPoolTest, AFileRenamedOverThePathIsReopened) {
  ConnectionPool pool(path_);
  const std::string other = dir_.File("other.db");
  {
    ConnectionPool::Handle h = pool.Acquire();
    ASSERT_EQ(SQLITE_DONE, run(h, "CREATE TABLE t (x)"));
    ConnectionPool maker(other);
    ConnectionPool::Handle m = maker.Acquire();
    ASSERT_EQ(SQLITE_DONE, run(m, "CREATE TABLE t (x)"));
    ASSERT_EQ(SQLITE_DONE, run(m, "INSERT INTO t VALUES ('other')"));
  }
  ConnectionPool::Handle in_use = pool.Acquire();  // opened on the old file
  ASSERT_EQ(0, std::rename(other.c_str(), path_.c_str()));

  // A write on the old file is refused; the pool reopens on the new one.
  EXPECT_EQ(SQLITE_READONLY_DBMOVED, run(in_use, "INSERT INTO t VALUES (1)"));
  EXPECT_TRUE(pool.Reopen(in_use));
  EXPECT_TRUE(pool.Reopen(in_use));  // already reopened: try again all the same
  {
    ConnectionPool::Handle h = pool.Acquire();
    EXPECT_EQ(SQLITE_DONE, run(h, "INSERT INTO t VALUES ('new')"));
  }
  // The old connection is closed when returned, not pooled again.
  { ConnectionPool::Handle returned = std::move(in_use); }
  EXPECT_EQ(1u, pool.TEST_IdleCount());

  // A file deleted and not replaced is not reopened: a new file there
  // would hold no tables.
  ConnectionPool::Handle h = pool.Acquire();
  ASSERT_EQ(0, std::remove(path_.c_str()));
  EXPECT_EQ(SQLITE_READONLY_DBMOVED, run(h, "INSERT INTO t VALUES (2)"));
  EXPECT_FALSE(pool.Reopen(h));
}

}  // namespace
}  // namespace parley
