/*
 * Runs the chat store against real SQLite files and pins what callers see: rows, listing order,
 * printed errors and waiting times. The tests act through db_ and then look at the same file by
 * plain SQL with the fixture's Exec, One and Column, which also plant states such as NULL columns
 * or a second user row for an address. Captured standard output serves as the error channel for
 * methods that print their failures. Table creation stays silent when it fails, and
 * MessageDeleteIfOwner hands its error back in a status.
 */
#include "store/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/status.h"
#include "store_fixture.h"

namespace parley {
namespace {

using namespace std::string_literals;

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

TEST_F(DatabaseTest, SecondCreationKeepsEveryRow) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "hello"));
  // The new Database is built before the assignment destroys the old one, so for a moment both
  // exist on one file.
  db_ = std::make_unique<Database>(path_);
  testing::internal::CaptureStdout();
  db_->DbCreateTableMessages();
  db_->DbCreateTableUsers();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // Creation prints nothing even on failure, so these row checks are what prove that the data
  // survived.
  EXPECT_EQ("Alice", db_->UserNameGet("10.0.0.1").value_or(""));
  ASSERT_EQ(1u, Listing().size());
  EXPECT_EQ("hello", Listing()[0].Content);
}

TEST_F(DatabaseTest, UserAddIsFoundByAddressAndName) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  EXPECT_TRUE(db_->UserExists("10.0.0.1"));
  EXPECT_EQ("Alice", db_->UserNameGet("10.0.0.1").value_or(""));
  // UserAdd is given no zone, so this is the column default from the schema.
  EXPECT_EQ("America/New_York", ZoneOf("10.0.0.1"));
  EXPECT_TRUE(db_->UserNameExists("Alice"));
  EXPECT_EQ("10.0.0.1", One("SELECT ip_address FROM users"));

  EXPECT_FALSE(db_->UserExists("10.0.0.2"));
  EXPECT_EQ("", db_->UserNameGet("10.0.0.2").value_or(""));
  EXPECT_EQ("", ZoneOf("10.0.0.2"));
}

TEST_F(DatabaseTest, UserNameGetAnswersBothLookUps) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->UserAdd("10.0.0.2", ""));
  // Only username is UNIQUE, so an address can have several rows. The earlier one, Alice, must
  // win.
  Exec("INSERT INTO users (username, ip_address) VALUES ('later', '10.0.0.1')");
  EXPECT_EQ("Alice", db_->UserNameGet("10.0.0.1").value_or("<none>"));
  EXPECT_EQ("", db_->UserNameGet("10.0.0.2").value_or("<none>"));
  EXPECT_FALSE(db_->UserNameGet("10.0.0.3").has_value());

  Exec("DROP TABLE users");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(db_->UserNameGet("10.0.0.1").has_value());
  // One call prints two lines, one for each of the look-ups it makes.
  EXPECT_EQ("no such table: users\nno such table: users\n",
            testing::internal::GetCapturedStdout());
}

TEST_F(DatabaseTest, NamesAreCaseSensitive) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  EXPECT_FALSE(db_->UserNameExists("alice"));
  // SQLite compares text byte by byte unless a column names another collation, so the UNIQUE
  // constraint sees two different names.
  EXPECT_TRUE(db_->UserAdd("10.0.0.2", "alice"));
  EXPECT_EQ("alice", db_->UserNameGet("10.0.0.2").value_or(""));
}

TEST_F(DatabaseTest, UserAddOfTakenNamePrintsUniqueError) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->UserAdd("10.0.0.2", "Bob"));
  // The insert and the rename each break the constraint and print one line. The checks after the
  // capture show that neither changed a row.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(db_->UserAdd("10.0.0.3", "Alice"));
  EXPECT_FALSE(db_->UserNameChange("10.0.0.2", "Alice"));
  EXPECT_EQ(
      "UNIQUE constraint failed: users.username\n"
      "UNIQUE constraint failed: users.username\n",
      testing::internal::GetCapturedStdout());
  EXPECT_EQ("2", One("SELECT count(*) FROM users"));
  EXPECT_FALSE(db_->UserExists("10.0.0.3"));
  EXPECT_EQ("Bob", db_->UserNameGet("10.0.0.2").value_or(""));
}

TEST_F(DatabaseTest, RenameAndZoneChangeApplyOnlyToTheirAddress) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(db_->UserNameChange("10.0.0.1", "Alicia"));
  EXPECT_TRUE(db_->UserTimezoneSet("10.0.0.1", "Europe/Paris"));
  // No row has this address, so nothing changes, yet the call returns true: the result says that
  // the statement ran, not that it found a row.
  EXPECT_TRUE(db_->UserTimezoneSet("10.0.0.9", "Asia/Tokyo"));
  EXPECT_TRUE(db_->UserNameChange("10.0.0.9", "Nobody"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("Alicia", db_->UserNameGet("10.0.0.1").value_or(""));
  EXPECT_EQ("Europe/Paris", ZoneOf("10.0.0.1"));
  EXPECT_FALSE(db_->UserExists("10.0.0.9"));
  EXPECT_EQ("1", One("SELECT count(*) FROM users"));
}

TEST_F(DatabaseTest, NullTimezoneReadsAsEmpty) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "hi"));
  Exec("UPDATE users SET timezone = NULL");
  std::vector<std::string> zones;
  db_->MessagesGet(
      "10.0.0.1", [&](const std::string& z) { zones.push_back(z); },
      [](const Message&) {});
  // One call with an empty string is expected, which differs from no call at all.
  EXPECT_EQ(std::vector<std::string>{""}, zones);
  EXPECT_TRUE(db_->UserExists("10.0.0.1"));
}

TEST_F(DatabaseTest, ContentIsStoredByteForByte) {
  // The s suffix takes the length from the literal, so the zero byte in "a\0b" is content and the
  // string has three bytes.
  const std::string kContents[] = {"", "a\0b"s, "\xff\xfe not UTF-8 \xc0",
                                   "quote ' and \" and \\", "line\nbreak"};
  for (const std::string& content : kContents) {
    ASSERT_TRUE(db_->MessageAdd("10.0.0.1", content));
  }
  // A default string_view has a null data pointer. SQLite binds a null text pointer as NULL, which
  // the NOT NULL column would refuse, so this must be stored as an empty text.
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", std::string_view()));
  std::vector<Listed> listed = Listing();
  // Five contents plus the default string_view make six messages, listed in the order they were
  // added.
  ASSERT_EQ(std::size(kContents) + 1, listed.size());
  for (std::size_t i = 0; i < std::size(kContents); ++i) {
    EXPECT_EQ(kContents[i], listed[i].Content) << i;
  }
  EXPECT_EQ("", listed.back().Content);
  EXPECT_EQ("0", One("SELECT count(*) FROM messages WHERE content IS NULL"));
}

TEST_F(DatabaseTest, MessagesListInPostingOrderAndIdsAreNeverReused) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "m1"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.2", "m2"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "m3"));
  std::vector<Listed> listed = Listing();
  ASSERT_EQ(3u, listed.size());
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), ListedIds());
  EXPECT_EQ("m1", listed[0].Content);
  EXPECT_EQ("10.0.0.2", listed[1].SenderIp);
  EXPECT_EQ("m3", listed[2].Content);
  // The sequence row remembers the highest id given out, apart from the messages table itself.
  EXPECT_EQ("3",
            One("SELECT seq FROM sqlite_sequence WHERE name = 'messages'"));

  // Deleting the newest message is the telling case: the highest id left is 2, and a plain integer
  // key would give out 3 again. AUTOINCREMENT goes on from the stored 3 to 4.
  EXPECT_EQ(1, db_->MessageDeleteIfOwner("3", "10.0.0.1").deleted);
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "m4"));
  EXPECT_EQ((std::vector<std::string>{"1", "2", "4"}), ListedIds());
}

TEST_F(DatabaseTest, ListingFollowsRegistrationAndRename) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "hi"));
  std::vector<Listed> listed = Listing();
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ("1", listed[0].Id);
  EXPECT_EQ("10.0.0.1", listed[0].SenderIp);
  EXPECT_EQ("hi", listed[0].Content);
  EXPECT_EQ(One("SELECT created_at FROM messages"), listed[0].Timestamp);
  // SQLite's CURRENT_TIMESTAMP has a date of 10 characters, a blank and a time of 8, so 19 in all.
  EXPECT_EQ(19u, listed[0].Timestamp.size());
  EXPECT_EQ("", listed[0].SenderUsername);

  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  // The name is looked up when listing, not saved with the message, so one posted before
  // registration gets it too, and a rename shows at once.
  EXPECT_EQ("Alice", Listing()[0].SenderUsername);
  ASSERT_TRUE(db_->UserNameChange("10.0.0.1", "Alicia"));
  EXPECT_EQ("Alicia", Listing()[0].SenderUsername);
}

TEST_F(DatabaseTest, FillingStopsAtTheFirstNullColumn) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "hi"));
  // Only created_at becomes NULL, but the sender's name is filled after it and so stays empty
  // below, although Alice is registered for this address.
  Exec("UPDATE messages SET created_at = NULL");
  std::vector<Listed> listed = Listing();
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ("hi", listed[0].Content);
  EXPECT_EQ("", listed[0].Timestamp);
  EXPECT_EQ("", listed[0].SenderUsername);
}

TEST_F(DatabaseTest, SeveralUserRowsForOneAddressListTheMessageOncePerRow) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  Exec(
      "INSERT INTO users (username, ip_address) VALUES ('Second', '10.0.0.1')");
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "twice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.2", "once"));
  std::vector<Listed> listed = Listing();
  // Message 1 pairs with two user rows and message 2 has none but is still listed, so 2 + 1 = 3
  // entries, as a left join gives.
  ASSERT_EQ(3u, listed.size());
  EXPECT_EQ("1", listed[0].Id);
  EXPECT_EQ("1", listed[1].Id);
  EXPECT_EQ("2", listed[2].Id);
  // The count is of listing entries, not stored messages: 3 here for 2 messages.
  EXPECT_EQ(3, db_->MessagesCount());
  EXPECT_EQ("Alice", db_->UserNameGet("10.0.0.1").value_or(""));
  std::vector<std::string> visited;
  for (const Listed& m : listed) visited.push_back(m.Id + m.Content);
  EXPECT_EQ((std::vector<std::string>{"1twice", "1twice", "2once"}), visited);
}

TEST_F(DatabaseTest, ListingForAViewerReadsItsZoneOnceAndOnlyWithMessages) {
  int zone_reads = 0;
  int visited = 0;
  auto zone = [&](const std::string&) { ++zone_reads; };
  auto visit = [&](const Message&) { ++visited; };
  // With no messages in the store the zone callback must not run.
  db_->MessagesGet("10.0.0.9", zone, visit);
  EXPECT_EQ(0, zone_reads);
  ASSERT_TRUE(db_->UserAdd("10.0.0.9", "viewer"));
  ASSERT_TRUE(db_->UserTimezoneSet("10.0.0.9", "Asia/Tokyo"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "a"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.9", "b"));
  std::vector<std::string> zones;
  std::vector<std::string> contents;
  db_->MessagesGet(
      "10.0.0.9", [&](const std::string& z) { zones.push_back(z); },
      [&](const Message& m) { contents.emplace_back(m.Content); });
  EXPECT_EQ(std::vector<std::string>{"Asia/Tokyo"}, zones);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), contents);
  zones.clear();
  // This viewer has no user row. The zone callback still runs once, with an empty string.
  db_->MessagesGet(
      "10.0.0.8", [&](const std::string& z) { zones.push_back(z); }, visit);
  EXPECT_EQ(std::vector<std::string>{""}, zones);
}

TEST_F(DatabaseTest, MessagesCountEqualsListingLength) {
  EXPECT_EQ(0, db_->MessagesCount());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(db_->MessageAdd("10.0.0." + std::to_string(i % 2), "m"));
    EXPECT_EQ(static_cast<std::int64_t>(Listing().size()),
              db_->MessagesCount());
  }
  ASSERT_TRUE(db_->UserAdd("10.0.0.0", "Zero"));
  Exec("INSERT INTO users (username, ip_address) VALUES ('Nul', '10.0.0.0')");
  EXPECT_EQ(8, db_->MessagesCount());
  EXPECT_EQ(8u, Listing().size());
}

// An id text matches by its numeric value, so "12.0" and " 12 " both delete message 12. A text
// that is no number, another id or a foreign address deletes nothing, and that is no error: the
// status stays ok and the count is 0.
TEST_F(DatabaseTest, MessageDeleteIfOwnerMatchesNumericTextsOfTheId) {
  struct Case {
    const char* id;
    const char* ip;
    std::int64_t want;
  };
  // Each case deletes the newest message, whose id is 12.
  const Case kCases[] = {
      {"12", "10.0.0.2", 0},  {"abc", "10.0.0.1", 0},  {"", "10.0.0.1", 0},
      {"13", "10.0.0.1", 0},  {"12", "10.0.0.1", 1},   {"12.0", "10.0.0.1", 1},
      {"+12", "10.0.0.1", 1}, {" 12 ", "10.0.0.1", 1}, {"012", "10.0.0.1", 1},
  };
  for (const Case& c : kCases) {
    // Each case starts over with an empty table. With the stored sequence at 11, the next
    // AUTOINCREMENT id is 12, whether or not the case before deleted its message.
    Exec(
        "DELETE FROM messages; "
        "DELETE FROM sqlite_sequence WHERE name = 'messages'; "
        "INSERT INTO sqlite_sequence (name, seq) VALUES ('messages', 11)");
    ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "mine"));
    ASSERT_EQ("12", One("SELECT id FROM messages"));
    testing::internal::CaptureStdout();
    Database::DeleteResult result = db_->MessageDeleteIfOwner(c.id, c.ip);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_FALSE(!result.status.ok()) << c.id;
    EXPECT_EQ(c.want, result.deleted) << '"' << c.id << "\" " << c.ip;
    // A successful delete leaves no message, and a refused one leaves the single message in place.
    EXPECT_EQ(c.want == 1 ? "0" : "1", One("SELECT count(*) FROM messages"))
        << c.id;
  }
  // The last case deleted message 12, so deleting it again finds nothing.
  EXPECT_EQ(0, db_->MessageDeleteIfOwner("12", "10.0.0.1").deleted);
}

// Waits until SQLite's clock has just passed a whole second, so that the
// following statements run within one second.
void waitForNextSecond(sqlite3* db) {
  // Asks SQLite for the time, because the ages in the statements that follow are worked out from
  // the same clock.
  auto now = [db] {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT strftime('%s', 'now')", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    const std::int64_t seconds = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return seconds;
  };
  const std::int64_t start = now();
  // Polls in short naps, so that most of the new second is still ahead on return.
  while (now() == start) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(DatabaseTest, DeleteOldMessagesKeepsTheMessageExactlyThatOld) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "60 minutes"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "61 minutes"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "new"));
  // If the second changed between the update and the deletion, message 1 would be 60 minutes and
  // one second old and would be deleted as well.
  waitForNextSecond(Side());
  Exec(
      "UPDATE messages SET created_at = datetime('now', '-60 minutes') "
      "WHERE id = 1; "
      "UPDATE messages SET created_at = datetime('now', '-61 minutes') "
      "WHERE id = 2");
  db_->DeleteOldMessages(60);
  // The limit is exclusive: exactly 60 minutes stays, 61 minutes goes.
  EXPECT_EQ((std::vector<std::string>{"1", "3"}), ListedIds());
}

TEST_F(DatabaseTest, DeleteOldMessagesBelowOneRunsNoStatement) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "ancient"));
  Exec("UPDATE messages SET created_at = '2000-01-01 00:00:00'");
  db_->DeleteOldMessages(0);
  db_->DeleteOldMessages(-5);
  EXPECT_EQ(1u, Listing().size());

  // On an unusable store a statement run would print its failure.
  Database broken(dir_ + "/missing/chat.db");
  testing::internal::CaptureStdout();
  broken.DeleteOldMessages(0);
  broken.DeleteOldMessages(-1);
  // The lowest value has no positive counterpart in 64 bits, so it must be turned away before
  // anything negates it.
  broken.DeleteOldMessages(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  testing::internal::CaptureStdout();
  // The counter-check: an age of 1 does run a statement, so the silence above is not just a store
  // that never prints.
  broken.DeleteOldMessages(1);
  EXPECT_NE("", testing::internal::GetCapturedStdout());
}

TEST_F(DatabaseTest, DeleteOldMessagesWithHugeAgeDeletesNothing) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "old"));
  Exec("UPDATE messages SET created_at = '2000-01-01 00:00:00'");
  testing::internal::CaptureStdout();
  // So many minutes reach far beyond the years that SQLite's date functions cover. The outcome
  // must be no deletion and no error, even for a row from the year 2000.
  db_->DeleteOldMessages(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(1u, Listing().size());
}

TEST_F(DatabaseTest, MissingDirectoryPrintsOpenErrorAndRecovers) {
  // The directory does not exist yet. SQLite creates a missing database file, but not a missing
  // directory.
  const std::string sub = dir_ + "/sub";
  Database db(sub + "/chat.db");
  testing::internal::CaptureStdout();
  db.DbCreateTableMessages();
  db.DbCreateTableUsers();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  testing::internal::CaptureStdout();
  EXPECT_FALSE(db.UserExists("10.0.0.1"));
  EXPECT_FALSE(db.UserNameGet("10.0.0.1").has_value());
  EXPECT_FALSE(db.UserAdd("10.0.0.1", "Alice"));
  EXPECT_TRUE(parley::Listing(db).empty());
  EXPECT_EQ(0, db.MessagesCount());
  // The answer keeps one entry for each address asked, even when the query fails.
  EXPECT_EQ((std::vector<std::string>{""}), db.UserNamesGet({"10.0.0.1"}));
  const std::string kLine =
      "unable to open database file: no such file or directory\n";
  // Six calls make seven lines, because UserNameGet prints one for each of its two look-ups.
  EXPECT_EQ(kLine + kLine + kLine + kLine + kLine + kLine + kLine,
            testing::internal::GetCapturedStdout());

  // The deletion prints nothing. Its status carries the same message without the line break.
  testing::internal::CaptureStdout();
  Database::DeleteResult result = db.MessageDeleteIfOwner("1", "10.0.0.1");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, result.deleted);
  EXPECT_EQ("unable to open database file: no such file or directory",
            result.status.text());

  // From here the same Database object must work, so a failed open may not be remembered. The
  // tables have to be created again, as the first attempts had no file to put them in.
  ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
  db.DbCreateTableMessages();
  db.DbCreateTableUsers();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(db.UserAdd("10.0.0.1", "Alice"));
  EXPECT_TRUE(db.UserExists("10.0.0.1"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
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

TEST_F(DatabaseTest, LockHeldElsewhereFailsWritesAfterBusyTimeout) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "committed"));
  // BEGIN IMMEDIATE takes the write lock at once, on a connection other than the one db_ uses.
  // With a rollback journal this stops other writers but still lets readers in.
  Exec(
      "BEGIN IMMEDIATE; "
      "INSERT INTO messages (ip_address, content) VALUES ('x', 'pending')");

  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(db_->MessageAdd("10.0.0.1", "blocked"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ("database is locked\n", testing::internal::GetCapturedStdout());
  // The default timeout is 5000 ms. The limits leave room for coarse sleeps below it and a slow
  // machine above it.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));

  testing::internal::CaptureStdout();
  // Reads succeed while the lock is held and see committed data only, so the pending row does not
  // appear.
  std::vector<Listed> listed = Listing();
  EXPECT_TRUE(db_->UserExists("10.0.0.1"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ("committed", listed[0].Content);

  // This drops the pending row and frees the lock, so the next write goes through.
  Exec("ROLLBACK");
  EXPECT_TRUE(db_->MessageAdd("10.0.0.1", "after"));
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
  // Six writes share one deadline. Each returns false on failure; the last one has no bool of its
  // own, so it turns the "database is locked" status into false.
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
    // Capturing write by reference is sound because it names an element of kWrites, which outlives
    // the threads joined below.
    threads.emplace_back([&write, &failed] { failed += !write(); });
  }
  for (std::thread& thread : threads) thread.join();
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lock is held until all six have answered, so none can succeed by a late release.
  Exec("ROLLBACK");
  EXPECT_EQ(6, failed.load());
  std::string want;
  // Six writes fail but five print, since the deletion reports through its status.
  for (int i = 0; i < 5; ++i) want += "database is locked\n";
  EXPECT_EQ(want, testing::internal::GetCapturedStdout());
  EXPECT_GE(waited, kBudget);
  // One after another they would take six budgets.
  EXPECT_LT(waited, 3 * kBudget);
  // The capture has ended by now, so this line reaches the test's own output.
  std::printf("[ figures  ] 6 writes with 500 ms each answered after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(waited)
                      .count()));
  // The user and the message are as they were before the lock: no blocked write was applied later.
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1|Alice|America/New_York"}),
            Column("SELECT ip_address || '|' || username || '|' || timezone "
                   "FROM users"));
  EXPECT_EQ((std::vector<std::string>{"kept"}),
            Column("SELECT content FROM messages"));
}

TEST_F(DatabaseTest, UserNamesGetAgreesWithUserNameGet) {
  // Addresses are treated as plain bytes here. Quotes, control characters, a zero byte, invalid
  // UTF-8, text that looks like JSON and the empty string must all survive being passed as a
  // batch.
  const std::vector<std::string> kStored = {
      "10.0.0.1",
      "quote\"d",
      "back\\slash",
      "ctl\x01\x1f\x7f",
      "nul\0byte"s,
      "\xff\xfe",
      "\xc0\x80 overlong",
      "tab\tand\nline",
      "unicode \u00e9",
      "[\"x\"]",
      "",
  };
  for (std::size_t i = 0; i < kStored.size(); ++i) {
    ASSERT_TRUE(db_->UserAdd(kStored[i], "user" + std::to_string(i)));
  }
  // A second row of one address: the lowest id wins.
  Exec("INSERT INTO users (username, ip_address) VALUES ('later', '10.0.0.1')");
  // This address is the single byte ff as a blob. SQLite never treats a blob and a text as equal,
  // so asking for the text "\xff" must not find it.
  Exec("INSERT INTO users (username, ip_address) VALUES ('blob', x'ff')");

  std::vector<std::string> asked = kStored;
  // These add a duplicate, an unknown address and near misses: a text cut before or after its zero
  // byte, other letter case, a trailing blank and a user name.
  asked.insert(asked.end(), {"10.0.0.1", "10.0.0.9", "nul"s, "nul\0"s, "\xff",
                             "QUOTE\"D", "10.0.0.1 ", "user1"});
  std::vector<std::string> want;
  // The single look-ups set the expected answer, so the batch must match them in order, repeat
  // duplicates and give an empty string for unknown addresses.
  for (const std::string& ip : asked) want.push_back(db_->UserNameGet(ip).value_or(""));
  EXPECT_EQ(want, db_->UserNamesGet(asked));
  EXPECT_EQ("user0", want[0]);
  // Entry 4 is the address with a zero byte inside, which must not be cut short to "nul".
  EXPECT_EQ("user4", want[4]);
  EXPECT_EQ("", want[kStored.size() + 1]);
  EXPECT_EQ("", want[kStored.size() + 4]);  // the blob row does not match
  EXPECT_TRUE(db_->UserNamesGet({}).empty());
}

TEST_F(DatabaseTest, ConcurrentWritesAllSucceed) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // The capture opens before the first thread starts and closes after the last has ended, so any
  // error printed by a writer lands in it.
  testing::internal::CaptureStdout();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      const std::string ip = "10.0.1." + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        if (!db_->MessageAdd(ip, std::to_string(i))) ++failures;
        // Every tenth round mixes in reads, so that readers and writers compete for the file.
        if (i % 10 == 0) {
          db_->UserExists(ip);
          db_->MessagesCount();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, failures.load());
  // No users are registered, so each message counts once: 16 * 100 = 1600.
  EXPECT_EQ(kThreads * kPerThread, db_->MessagesCount());
}

TEST_F(DatabaseTest, CloseClosesIdleConnectionsAndLaterCallsReopen) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "before"));
  // Close is not final: the next call opens a connection again and finds the earlier message.
  db_->Close();
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "after"));
  EXPECT_EQ(2, db_->MessagesCount());
}

}  // namespace
}  // namespace parley
