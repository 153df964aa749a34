/*
 * Checks that a state of the store stays equal while the database is only read, changes with a
 * write from whatever side, and is never equal when unknown. State() takes one inside a read
 * transaction and declines the listing. A test then writes through the store, the side connection
 * of DatabaseTest or the sqlite3 shell, and compares a later state with SameAs. The later tests
 * cover what the store keeps between reads, the message count and the user rows, which must be
 * right again after a write the store did not make itself.
 */
#include "store/store_state.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"
#include "testutil/server_process.h"

namespace parley {
namespace {

// The tests of the state key (store_state.h) as the store reads it: in the
// transaction of MessagesGetWithState, for a page cache.
class StoreStateTest : public DatabaseTest {
 protected:
  // The state and the zone name that one read transaction finds for the
  // viewer at `ip`, without listing.
  StoreState State(const std::string& ip = "10.0.0.9",
                   std::string* zone = nullptr) {
    StoreState state;
    db_->MessagesGetWithState(
        ip,
        [&](const std::string& z, const StoreState& s) {
          state = s;
          if (zone != nullptr) *zone = z;
          // False declines the listing, so the message callback must not run and fails the test if
          // it does.
          return false;
        },
        [](const Message&) { ADD_FAILURE() << "listed without being asked"; });
    return state;
  }

  // Runs SQL in another process: the sqlite3 shell.
  void ExecElsewhere(const std::string& sql) {
    // The shell runs its arguments in order, so the busy timeout is in force before the SQL. If a
    // connection of the test process holds a lock, the shell waits up to 5000 ms instead of
    // failing at once.
    test::RunResult r =
        test::RunBinary({"/usr/bin/sqlite3", path_, ".timeout 5000", sql}, dir_);
    EXPECT_EQ(0, r.status) << r.out << r.err;
  }
};

// SameAs is not even reflexive for an unknown state, so two reads that both found nothing out can
// never pass for the same content. Between known states each part counts: change 7 against 8
// differs, and so does one step in source[1] with change still 7.
TEST(StoreStateValueTest, UnknownStatesAreNeverTheSame) {
  StoreState unknown;
  StoreState known;
  known.known = true;
  known.change = 7;
  StoreState other = known;
  EXPECT_FALSE(unknown.SameAs(unknown));
  EXPECT_FALSE(unknown.SameAs(known));
  EXPECT_TRUE(known.SameAs(other));
  other.change = 8;
  EXPECT_FALSE(known.SameAs(other));
  other = known;
  other.source[1] += 1;
  EXPECT_FALSE(known.SameAs(other));
}

TEST_F(StoreStateTest, StaysWhileNothingIsWrittenOnEveryConnection) {
  const StoreState first = State();
  ASSERT_TRUE(first.known);
  // Reads that overlap take connections of their own from the pool.
  StoreState nested;
  db_->MessagesGetWithState(
      "10.0.0.9",
      [&](const std::string&, const StoreState& outer) {
        EXPECT_TRUE(outer.SameAs(first));
        nested = State();
        return false;
      },
      [](const Message&) {});
  EXPECT_TRUE(nested.SameAs(first));
  EXPECT_TRUE(State().SameAs(first));
  // Counting is a read too, so it must leave the state where it was.
  EXPECT_EQ(0, db_->MessagesCount());
  EXPECT_TRUE(State().SameAs(first));
}

TEST_F(StoreStateTest, MovesWithEveryWriteWhoeverWritesIt) {
  struct Step {
    const char* what;
    std::function<void()> write;
  };
  // The steps build on each other, so their order matters. The delete names message 1, which the
  // first step posted. The update of users needs the row added as Ann. The last update needs the
  // row from afar, the only message left after the delete; an UPDATE that matches no row would
  // change nothing.
  const std::vector<Step> kWrites = {
      {"a post", [&] { ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "hi")); }},
      {"a name", [&] { ASSERT_TRUE(db_->UserAdd("10.0.0.9", "Ann")); }},
      {"a zone",
       [&] { ASSERT_TRUE(db_->UserTimezoneSet("10.0.0.9", "Asia/Tokyo")); }},
      {"a delete",
       [&] { ASSERT_EQ(1, db_->MessageDeleteIfOwner("1", "10.0.0.1").deleted); }},
      {"another connection",
       [&] { Exec("UPDATE users SET username = 'Bea'"); }},
      {"another process",
       [&] { ExecElsewhere("INSERT INTO messages (ip_address, content) "
                           "VALUES ('10.0.0.2', 'from afar')"); }},
      {"another process, twice",
       [&] { ExecElsewhere("UPDATE messages SET content = 'changed'"); }},
  };
  std::vector<StoreState> seen = {State()};
  for (const Step& step : kWrites) {
    step.write();
    const StoreState now = State();
    ASSERT_TRUE(now.known) << step.what;
    // Each new state is compared with all earlier ones, not just the last, so a state that fell
    // back to an old value would be caught. After the seventh write that makes seven comparisons.
    for (const StoreState& before : seen) {
      EXPECT_FALSE(now.SameAs(before)) << step.what;
    }
    // A second look without a write must match, which shows that the difference above came from
    // the write and not from reading again.
    EXPECT_TRUE(State().SameAs(now)) << step.what;
    seen.push_back(now);
  }
}

TEST_F(StoreStateTest, ZoneAndStateComeFromOneTransaction) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.9", "Ann"));
  std::string zone;
  const StoreState named = State("10.0.0.9", &zone);
  EXPECT_EQ("America/New_York", zone);
  ASSERT_TRUE(db_->UserTimezoneSet("10.0.0.9", "Asia/Tokyo"));
  EXPECT_FALSE(State("10.0.0.9", &zone).SameAs(named));
  EXPECT_EQ("Asia/Tokyo", zone);
  // The second look finds the user rows kept for the state.
  EXPECT_TRUE(State("10.0.0.9", &zone).known);
  EXPECT_EQ("Asia/Tokyo", zone);
  State("10.0.0.8", &zone);
  EXPECT_EQ("", zone);
  Exec("UPDATE users SET timezone = NULL");
  State("10.0.0.9", &zone);
  EXPECT_EQ("", zone);
}

TEST_F(StoreStateTest, AFileInThePlaceOfAnotherIsAnotherState) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "hi"));
  const StoreState before = State();
  // A copy with the same bytes, so the same change counter, renamed over
  // the file: connections opened on the new file see another file.
  const std::string copy = dir_ + "/copy.db";
  std::filesystem::copy_file(path_, copy);
  // A connection left open would go on reading the old file, which lives on without its name for
  // as long as it is held open.
  db_->Close();
  ASSERT_EQ(0, std::rename(copy.c_str(), path_.c_str()));
  const StoreState after = State();
  EXPECT_FALSE(after.SameAs(before));
  // With equal change counters, another part of the state must tell the two files apart.
  EXPECT_EQ(before.change, after.change);
  EXPECT_EQ(1u, Listing().size());
}

TEST_F(StoreStateTest, AConnectionOnAReplacedFileKeepsItsOwnState) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "hi"));
  const std::string copy = dir_ + "/copy.db";
  std::filesystem::copy_file(path_, copy);  // nothing writes meanwhile
  // The inner read must open the path after the rename. A connection left in the pool would still
  // be on the old file and make both states equal.
  db_->Close();
  // One connection stays open on the file while a copy with the same bytes
  // (so the same change counter) is renamed over it; a connection opened
  // meanwhile reads the copy.
  StoreState outer;
  StoreState inner;
  db_->MessagesGetWithState(
      "10.0.0.9",
      [&](const std::string&, const StoreState& s) {
        outer = s;
        EXPECT_EQ(0, std::rename(copy.c_str(), path_.c_str()));
        inner = State();
        return false;
      },
      [](const Message&) {});
  ASSERT_TRUE(outer.known);
  ASSERT_TRUE(inner.known);
  EXPECT_FALSE(inner.SameAs(outer));
  EXPECT_EQ(outer.change, inner.change);
}

TEST_F(StoreStateTest, AWalDatabaseKnowsNoState) {
  // The journal mode is stored in the file, so the store meets it although the side connection set
  // it. In WAL mode SQLite need not raise the file's change counter at each commit, so the counter
  // cannot vouch for unchanged content.
  Exec("PRAGMA journal_mode = WAL");
  EXPECT_FALSE(State().known);
  // It still lists and counts.
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "hi"));
  EXPECT_EQ(1, db_->MessagesCount());
  EXPECT_EQ(1u, Listing().size());
}

TEST_F(StoreStateTest, TheListingFollowsItsStateOnlyWhenAsked) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "one"));
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "two"));
  std::vector<std::string> listed;
  // True from the first callback asks for the messages. The call's own result tells whether the
  // listing succeeded; it is false in the test with the dropped table.
  const bool whole = db_->MessagesGetWithState(
      "10.0.0.9", [](const std::string&, const StoreState&) { return true; },
      [&](const Message& m) { listed.emplace_back(m.Content); });
  EXPECT_TRUE(whole);
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), listed);
}

TEST_F(StoreStateTest, CountsAreKeptForTheirStateOnly) {
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "one"));
  EXPECT_EQ(1, db_->MessagesCount());
  EXPECT_EQ(1, db_->MessagesCount());
  // This insert bypasses the store, so only a changed state can tell it that the kept count of 1
  // is stale.
  ExecElsewhere("INSERT INTO messages (ip_address, content) VALUES ('x', 'y')");
  EXPECT_EQ(2, db_->MessagesCount());
  Exec("INSERT INTO users (username, ip_address) VALUES ('a', 'x')");
  Exec("INSERT INTO users (username, ip_address) VALUES ('b', 'x')");
  EXPECT_EQ(3, db_->MessagesCount());
  EXPECT_EQ(3u, Listing().size());
}

TEST_F(StoreStateTest, UserRowsAreReadAgainOnlyInANewState) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Ann"));
  Exec("INSERT INTO users (username, ip_address, timezone) "
       "VALUES ('Second', '10.0.0.1', 'Asia/Tokyo')");
  // The address is a blob holding the character 1, not text, so looking up the text 1 below must
  // not find it.
  Exec("INSERT INTO users (username, ip_address) VALUES ('Blob', x'31')");
  std::shared_ptr<const UserRows> rows = db_->UserRowsGet().rows;
  ASSERT_TRUE(rows);
  // The pointers are compared, not the contents: while the state stands, the same object is handed
  // out again.
  EXPECT_EQ(rows, db_->UserRowsGet().rows);
  EXPECT_EQ("Ann", rows->NameOf("10.0.0.1"));
  EXPECT_EQ("America/New_York", rows->ZoneOf("10.0.0.1"));
  EXPECT_EQ("", rows->NameOf("1"));
  EXPECT_EQ(1u, rows->rows.size());
  ASSERT_TRUE(db_->UserAdd("10.0.0.2", "Bob"));
  ASSERT_TRUE(db_->UserNameChange("10.0.0.2", "Bert"));
  std::shared_ptr<const UserRows> renamed = db_->UserRowsGet().rows;
  ASSERT_TRUE(renamed);
  // The old object is still held by rows, so the new one cannot have its address and comparing
  // pointers is sound.
  EXPECT_NE(rows, renamed);
  EXPECT_EQ("Bert", renamed->NameOf("10.0.0.2"));
  EXPECT_EQ("", rows->NameOf("10.0.0.2"));  // the old rows stay as read
}

TEST_F(StoreStateTest, UserWritesCountEveryWriteOfUserRows) {
  const std::uint64_t before = db_->UserWrites();
  const Database::UserRowsRead first = db_->UserRowsGet();
  EXPECT_EQ(before, first.writes);
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Ann"));
  EXPECT_FALSE(db_->UserAdd("10.0.0.2", "Ann"));  // refused: counted all the same
  ASSERT_TRUE(db_->UserTimezoneSet("10.0.0.1", "Asia/Tokyo"));
  // The three are the add, the refused add and the zone. Reading the rows adds nothing.
  EXPECT_EQ(before + 3, db_->UserWrites());
  EXPECT_EQ(before + 3, db_->UserRowsGet().writes);
  ASSERT_TRUE(db_->MessageAdd("10.0.0.1", "a post is no user write"));
  EXPECT_EQ(before + 3, db_->UserWrites());
}

TEST_F(StoreStateTest, ConcurrentCallersShareReadsAndAllSeeTheWrite) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Ann"));
  std::vector<std::thread> threads;
  // The threads only count mismatches, and the one assertion runs after the joins. Ann is stored
  // before any thread starts and no message ever is, so each of the 400 rounds has one right
  // answer.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Database::UserRowsRead read = db_->UserRowsGet();
        if (read.rows == nullptr || read.rows->NameOf("10.0.0.1") != "Ann") ++wrong;
        if (db_->MessagesCount() != 0) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
}

TEST_F(StoreStateTest, FailuresPrintAsTheListingsDo) {
  Exec("DROP TABLE users");
  testing::internal::CaptureStdout();
  bool begun = false;
  // The first callback still runs without a users table, with an empty zone and an unknown state.
  // It asks for the listing, which then fails, so the result is false.
  EXPECT_FALSE(db_->MessagesGetWithState(
      "10.0.0.9",
      [&](const std::string& zone, const StoreState& s) {
        begun = true;
        EXPECT_EQ("", zone);
        EXPECT_FALSE(s.known);
        return true;
      },
      [](const Message&) {}));
  EXPECT_TRUE(begun);
  const std::string with_state = testing::internal::GetCapturedStdout();
  // GoogleTest allows one capture of stdout at a time, so each is fetched before the next begins.
  testing::internal::CaptureStdout();
  Listing();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), with_state);
  EXPECT_EQ("no such table: users\n", with_state);
  testing::internal::CaptureStdout();
  Database::UserRowsRead read = db_->UserRowsGet();
  EXPECT_EQ(nullptr, read.rows);
  EXPECT_EQ("no such table: users", read.failure);
  EXPECT_EQ("no such table: users\n", testing::internal::GetCapturedStdout());
}

}  // namespace
}  // namespace parley
