#include "store/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/status.h"
#include "store_fixture.h"

namespace parley {
namespace {

TEST_F(DatabaseTest, CreationRecordsBothTablesAndSequence) {
  // SQLite keeps the statement's own text from the table name on, so even the tabs and line breaks
  // of the schema are pinned here. An IF NOT EXISTS would not show in it.
  EXPECT_EQ(
      "CREATE TABLE messages (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "\t\tip_address TEXT NOT NULL,\n\t\tcontent TEXT NOT NULL,\n"
      "\t\tcreated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n\t)",
      One("SELECT sql FROM sqlite_master WHERE name = 'messages'"));
  EXPECT_EQ(
      "CREATE TABLE users (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "\t\tip_address TEXT NOT NULL,\n\t\tusername TEXT NOT NULL UNIQUE,\n"
      "\t\ttimezone TEXT DEFAULT 'America/New_York',\n"
      "\t\tcreated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n\t)",
      One("SELECT sql FROM sqlite_master WHERE name = 'users'"));
  // SQLite adds sqlite_sequence by itself once a table uses AUTOINCREMENT.
  EXPECT_EQ((std::vector<std::string>{"messages", "sqlite_sequence", "users"}),
            Column("SELECT name FROM sqlite_master WHERE type = 'table' "
                   "ORDER BY name"));
  EXPECT_EQ("delete", One("PRAGMA journal_mode"));
}

TEST_F(DatabaseTest, NonDatabaseFilePrintsNotADatabase) {
  const std::string path = dir_ + "/text.db";
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  // The text has 105 bytes, more than SQLite's 100-byte file header. An empty file would pass as a
  // new database.
  std::fputs(
      "This is a plain text file, long enough to hold a header. "
      "It is certainly no SQLite database file at all.\n",
      file);
  // Closing flushes the text to disk before SQLite reads the file.
  std::fclose(file);
  Database db(path);
  testing::internal::CaptureStdout();
  db.DbCreateTableMessages();
  EXPECT_FALSE(db.UserExists("10.0.0.1"));
  EXPECT_FALSE(db.MessageAdd("10.0.0.1", "hi"));
  // The two lines come from UserExists and MessageAdd, while the failed table creation adds none.
  EXPECT_EQ("file is not a database\nfile is not a database\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ("file is not a database",
            db.MessageDeleteIfOwner("1", "10.0.0.1").status.text());
}

TEST_F(DatabaseTest, PathIsAPlainFileName) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  {
    // Read as a URI, the part after the question mark would be options, and mode=ro would forbid
    // the write below.
    Database db(dir_ + "/odd?mode=ro&cache=shared.db");
    db.DbCreateTableUsers();
    EXPECT_TRUE(db.UserAdd("10.0.0.1", "Alice"));
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/odd?mode=ro&cache=shared.db"));

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(0, chdir(dir_.c_str()));
  {
    // As a URI this would name chat.db itself, whose name is taken.
    Database db("file:chat.db");
    db.DbCreateTableUsers();
    EXPECT_TRUE(db.UserAdd("10.0.0.2", "Alice"));
  }
  // The working directory belongs to the whole process, so it has to be put back before other code
  // uses relative paths.
  ASSERT_EQ(0, chdir(cwd));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/file:chat.db"));
  EXPECT_EQ("1", One("SELECT count(*) FROM users"));
}

// Writes that queue behind one another under a lock held elsewhere each
// fail by their own deadline, not one deadline after another.
TEST_F(DatabaseTest, QueuedWritesUnderALockHeldElsewhereFailByTheirDeadline) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "kept"));
  constexpr auto kBudget = std::chrono::milliseconds(500);
  Exec("BEGIN IMMEDIATE");
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kBudget;
  const std::function<bool()> kWrites[] = {
      [&] { return db_->UserAdd("10.0.0.2", "Bob", deadline); },
      [&] { return db_->UserNameChange("10.0.0.1", "Carol", deadline); },
      [&] { return db_->UserTimezoneSet("10.0.0.1", "Asia/Tokyo", deadline); },
      [&] { return db_->MessageAdd("10.0.0.1", "one", deadline); },
      [&] { return db_->MessageAdd("10.0.0.1", "two", deadline); },
      [&] {
        Database::DeleteResult r =
            db_->MessageDeleteIfOwner("1", "10.0.0.1", deadline);
        return r.status.text() != "database is locked";
      },
  };
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (const auto& write : kWrites) {
    threads.emplace_back([&write, &failed] { failed += !write(); });
  }
  for (std::thread& thread : threads) thread.join();
  const auto waited = std::chrono::steady_clock::now() - start;
  Exec("ROLLBACK");
  EXPECT_EQ(6, failed.load());
  std::string want;
  for (int i = 0; i < 5; ++i) want += "database is locked\n";
  EXPECT_EQ(want, testing::internal::GetCapturedStdout());
  EXPECT_GE(waited, kBudget);
  // One after another they would take six budgets at the least.
  EXPECT_LT(waited, 6 * kBudget);
  std::printf("[ figures  ] 6 writes with 500 ms each answered after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(waited)
                      .count()));
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1|Alice|America/New_York"}),
            Column("SELECT ip_address || '|' || username || '|' || timezone "
                   "FROM users"));
  EXPECT_EQ((std::vector<std::string>{"kept"}),
            Column("SELECT content FROM messages"));
}

}  // namespace
}  // namespace parley
