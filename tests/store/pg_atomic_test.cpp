// Atomic sections on PostgreSQL (PgDatabase::RunAtomically): one at a time
// across servers, all or nothing, and what a section does without a lock
// or a server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pg_fixture.h"
#include "store/pg_database.h"
#include "store/pg_statements.h"

namespace parley {
namespace {

using std::chrono::milliseconds;

class PgAtomicTest : public PgDatabaseTest {
 protected:
  // A section's operations beyond StoreSection's.
  static PgSession& Pg(StoreSection& s) { return static_cast<PgSession&>(s); }
};

TEST_F(PgAtomicTest, TheLockKeyIsTheOneTheSectionsTake) {
  EXPECT_NE(std::string::npos,
            kPgBeginAtomic.find(std::to_string(kPgAtomicLockKey)));
  EXPECT_NE(std::string::npos,
            kPgCreateUsers.find(std::to_string(kPgSchemaLockKey)));
}

// Sections of two stores (two servers) on one database run one at a time:
// read-modify-write cycles lose no update, and of the registrations of one
// name exactly one succeeds, with no UNIQUE failure to fall back on.
TEST_F(PgAtomicTest, SectionsOfTwoStoresRunOneAtATime) {
  PgDatabase other(url_);
  PgDatabase* const stores[] = {db_.get(), &other};
  ASSERT_TRUE(db_->UserAdd("counter", "counter"));
  ASSERT_TRUE(db_->UserTimezoneSet("counter", "0"));
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> registered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PgDatabase& db = *stores[t % 2];
      for (int round = 0; round < kRounds; ++round) {
        const std::string ip = std::to_string(t) + "/" + std::to_string(round);
        const std::string name = "race" + std::to_string(round);
        bool mine = false;
        const bool committed = db.RunAtomically([&](StoreSection& s) {
          const int n = std::stoi(Pg(s).UserGetTimezone("counter"));
          (void)s.UserTimezoneSet("counter", std::to_string(n + 1));
          if (s.UserNameExists(name)) return;
          mine = s.UserExists(ip) ? s.UserNameChange(ip, name)
                                  : s.UserAdd(ip, name);
          (void)Pg(s).MessageAdd(ip, "registered");
        });
        if (!committed) ++failed;
        if (committed && mine) ++registered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(kRounds, registered.load());
  EXPECT_EQ(std::to_string(kThreads * kRounds),
            db_->UserGetTimezone("counter"));
}

TEST_F(PgAtomicTest, ASectionWhoseWriteFailsKeepsNothing) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  const std::int64_t version = Version();
  testing::internal::CaptureStdout();
  bool first = false;
  bool second = true;
  EXPECT_FALSE(db_->RunAtomically([&](StoreSection& s) {
    first = s.UserAdd("10.0.0.2", "Bob");
    second = s.UserAdd("10.0.0.3", "Alice");
  }));
  EXPECT_EQ(
      "duplicate key value violates unique constraint \"users_username_key\"\n",
      testing::internal::GetCapturedStdout());
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(db_->UserExists("10.0.0.2"));
  EXPECT_EQ(version, Version());
  // The connection went back to the pool in a usable state.
  EXPECT_TRUE(db_->RunAtomically(
      [](StoreSection& s) { (void)s.UserAdd("10.0.0.2", "Bob"); }));
  EXPECT_EQ("Bob", db_->UserNameGet("10.0.0.2").value_or("<none>"));
}

TEST_F(PgAtomicTest, ASectionSeesItsOwnWritesAndCommitsThemTogether) {
  EXPECT_TRUE(db_->RunAtomically([](StoreSection& s) {
    EXPECT_FALSE(s.UserExists("10.0.0.1"));
    EXPECT_TRUE(s.UserAdd("10.0.0.1", "Alice"));
    EXPECT_TRUE(s.UserExists("10.0.0.1"));
    EXPECT_TRUE(s.UserTimezoneSet("10.0.0.1", "Europe/Paris"));
    EXPECT_TRUE(Pg(s).MessageAdd("10.0.0.1", "hi"));
  }));
  EXPECT_EQ("Europe/Paris", db_->UserGetTimezone("10.0.0.1"));
  EXPECT_EQ(1, db_->MessagesCount());
}

TEST_F(PgAtomicTest, ALockHeldElsewhereFailsTheSectionAfterTheWait) {
  PgConnectionPool::Options options;
  options.wait = milliseconds(300);
  PgDatabase db(url_, options);
  Exec("SELECT pg_advisory_lock(" + std::to_string(kPgAtomicLockKey) + ")");
  testing::internal::CaptureStdout();
  // The body runs all the same, every statement failing with the text.
  bool taken = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(db.RunAtomically(
      [&taken](StoreSection& s) { taken = s.UserNameExists("Alice"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
  EXPECT_FALSE(taken);
  // A body that ran no statement has the failure printed for it.
  bool ran = false;
  EXPECT_FALSE(db.RunAtomically([&ran](StoreSection&) { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ("canceling statement due to lock timeout\n"
            "canceling statement due to lock timeout\n",
            testing::internal::GetCapturedStdout());
  // Statements outside sections do not wait for it.
  EXPECT_TRUE(db.UserAdd("10.0.0.1", "Alice"));
  Exec("SELECT pg_advisory_unlock(" + std::to_string(kPgAtomicLockKey) + ")");
  EXPECT_TRUE(db.RunAtomically(
      [&taken](StoreSection& s) { taken = s.UserNameExists("Alice"); }));
  EXPECT_TRUE(taken);
}

TEST_F(PgAtomicTest, AnExceptionInASectionRollsItBack) {
  EXPECT_THROW((void)db_->RunAtomically([](StoreSection& s) {
    (void)s.UserAdd("10.0.0.1", "Alice");
    throw std::runtime_error("out of memory");
  }),
               std::runtime_error);
  EXPECT_FALSE(db_->UserExists("10.0.0.1"));
  EXPECT_TRUE(db_->RunAtomically(
      [](StoreSection& s) { (void)s.UserAdd("10.0.0.1", "Alice"); }));
}

// As a registration runs it: each statement prints the connection's
// failure and yields its empty result.
TEST_F(PgAtomicTest, ASectionWithoutAServerRunsOnFailingStatements) {
  PgDatabase db(url_ + " dbname=no_such_database");
  testing::internal::CaptureStdout();
  bool taken = true;
  bool stored = true;
  EXPECT_FALSE(db.RunAtomically([&](StoreSection& s) {
    taken = s.UserNameExists("Alice");
    stored = s.UserExists("10.0.0.1") ? s.UserNameChange("10.0.0.1", "Alice")
                                      : s.UserAdd("10.0.0.1", "Alice");
  }));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(taken);
  EXPECT_FALSE(stored);
  EXPECT_EQ(3, std::count(out.begin(), out.end(), '\n')) << out;
  EXPECT_NE(std::string::npos,
            out.find("database \"no_such_database\" does not exist"))
      << out;
}

}  // namespace
}  // namespace parley
