/*
 * Checks how several servers share one table of recently seen clients. Two PgPresence objects,
 * each with a clock the test moves by hand, use one connection pool; Record takes a sighting,
 * Flush or List writes it, and List reads back what all servers have written. A separate PgSide
 * connection looks at the rows and plants or alters them behind the servers' backs. Moving a clock
 * passes the one-second write limit and the clean-up window without waiting, while the ages of
 * rows are set with SQL timestamps.
 */
#include "store/pg_presence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testutil/pg_test_server.h"
#include "store/pg_database.h"

namespace parley {
namespace {

using test::PgSide;
using test::PgTestServer;
using test::ReportPostgresSkipped;

using namespace std::string_literals;
using Clock = PgPresence::Clock;

// Two servers' presence (each with its own clock) on one fresh database.
class PgPresenceTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    PgTestServer* server = PgTestServer::Shared(&reason);
    if (server == nullptr) {
      ReportPostgresSkipped(reason);
      GTEST_SKIP() << reason;
    }
    url_ = server->NewDatabase();
    db_ = std::make_unique<PgDatabase>(url_);
    db_->DbCreateTableMessages();
    db_->DbCreateTableUsers();
    // Both servers use the same pool and table, so only one of them has to create it.
    a_ = Make(&now_a_);
    b_ = Make(&now_b_);
    a_->CreateTable();
    side_ = std::make_unique<PgSide>(url_);
  }

  // A server's presence on its own clock, flushed by its thread every
  // `flush_ms` (0: each sighting written at once); by default so seldom
  // that only the test's own flushes and lists write.
  std::unique_ptr<PgPresence> Make(const Clock::time_point* now,
                                   int flush_ms = 60000) {
    PgPresence::Options options;
    options.flush_interval = std::chrono::milliseconds(flush_ms);
    // The clock is read through the pointer at each call, so a test changes the time by assigning
    // to the variable, which must outlive the presence.
    return std::make_unique<PgPresence>(&db_->Pool(), options,
                                        [now] { return *now; });
  }

  // "ip=name" for each present client, sorted.
  static std::vector<std::string> Listed(
      const std::optional<std::vector<PgPresence::Present>>& present) {
    std::vector<std::string> out;
    // A failed list gets a mark of its own, so that it cannot pass for a list with no clients.
    if (!present.has_value()) return {"<failed>"};
    for (const PgPresence::Present& p : *present) out.push_back(p.ip + "=" + p.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string SeenAt(const std::string& ip) {
    return side_->One("SELECT seen_at FROM presence WHERE ip_address = '" +
                      ip + "'");
  }

  std::string url_;
  // Members are destroyed in reverse order, so the database and the clocks must stay declared
  // before the presences: a presence still writes through the pool when it is destroyed.
  std::unique_ptr<PgDatabase> db_;
  Clock::time_point now_a_ = Clock::now();
  Clock::time_point now_b_ = Clock::now();
  std::unique_ptr<PgPresence> a_;
  std::unique_ptr<PgPresence> b_;
  std::unique_ptr<PgSide> side_;
};

TEST_F(PgPresenceTest, EveryServerListsTheClientsOfAllWithTheirNames) {
  ASSERT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  // A second user on the same address: the client must still be listed once, under the first name.
  side_->Exec("INSERT INTO users (username, ip_address) "
              "VALUES ('Later', '10.0.0.1')");
  // The s suffix keeps the NUL in the string; a plain literal would be cut off at it.
  ASSERT_TRUE(db_->UserAdd("nul\0"s, "Nul"));
  EXPECT_TRUE(a_->Record("10.0.0.1"));
  EXPECT_TRUE(b_->Record("10.0.0.2"));
  EXPECT_TRUE(b_->Record("10.0.0.1"));
  EXPECT_TRUE(a_->Record("nul\0"s));
  EXPECT_TRUE(a_->Record(""));
  // In the order Listed sorts to: '=' comes after the digits and before the letters, so the empty
  // address stands third.
  const std::vector<std::string> kWant = {"10.0.0.1=Alice", "10.0.0.2=", "=",
                                          "nul\0=Nul"s};
  // Each server's list writes its own sightings first; the other's show
  // once that server has written them.
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1=Alice", "=", "nul\0=Nul"s}),
            Listed(a_->List()));
  EXPECT_EQ(kWant, Listed(b_->List()));
  EXPECT_EQ(kWant, Listed(a_->List()));
}

TEST_F(PgPresenceTest, AClientSeenExactlyTenSecondsAgoStays) {
  // At 00:00:10 'edge' is exactly 10 s old and stays, while 'older' is one microsecond past that
  // and goes. One microsecond later 'edge' goes too.
  side_->Exec("INSERT INTO presence VALUES "
              "('edge', '2030-01-01 00:00:00+00'), "
              "('older', '2029-12-31 23:59:59.999999+00'), "
              "('later', '2030-01-01 00:00:09+00')");
  EXPECT_EQ((std::vector<std::string>{"edge=", "later="}),
            Listed(a_->TEST_ListAt("2030-01-01 00:00:10+00")));
  EXPECT_EQ((std::vector<std::string>{"later="}),
            Listed(a_->TEST_ListAt("2030-01-01 00:00:10.000001+00")));
}

TEST_F(PgPresenceTest, AServerWritesAnAddressAtMostOnceASecond) {
  ASSERT_TRUE(a_->Record("10.0.0.1"));
  ASSERT_TRUE(a_->Flush());
  // An old time planted in the row shows whether a later flush wrote it: if it is still there,
  // nothing was written.
  side_->Exec("UPDATE presence SET seen_at = '2020-01-01 00:00:00+00'");
  now_a_ += std::chrono::milliseconds(999);
  ASSERT_TRUE(a_->Record("10.0.0.1"));
  ASSERT_TRUE(a_->Flush());
  EXPECT_EQ("2020-01-01 00:00:00+00", SeenAt("10.0.0.1"));
  // Another server, or a second later, writes it.
  ASSERT_TRUE(b_->Record("10.0.0.1"));
  ASSERT_TRUE(b_->Flush());
  EXPECT_NE("2020-01-01 00:00:00+00", SeenAt("10.0.0.1"));
  side_->Exec("UPDATE presence SET seen_at = '2020-01-01 00:00:00+00'");
  // 999 + 1 ms makes a full second since this server's last write. The sighting skipped at 999 ms
  // must not have restarted that second.
  now_a_ += std::chrono::milliseconds(1);
  ASSERT_TRUE(a_->Record("10.0.0.1"));
  ASSERT_TRUE(a_->Flush());
  EXPECT_NE("2020-01-01 00:00:00+00", SeenAt("10.0.0.1"));
  // The first write, the other server's and the last one; the sighting at 999 ms adds none.
  EXPECT_EQ(3, a_->TEST_WriteCount() + b_->TEST_WriteCount());
}

TEST_F(PgPresenceTest, SightingsAreFlushedByTheThreadAndAtTheEnd) {
  std::unique_ptr<PgPresence> quick = Make(&now_a_, 50);
  ASSERT_TRUE(quick->Record("10.0.0.1"));
  // The flush comes from a real thread, so the row is polled for; the long limit only matters when
  // it never arrives.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (SeenAt("10.0.0.1") == "<none>" &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE("<none>", SeenAt("10.0.0.1"));

  ASSERT_TRUE(a_->Record("10.0.0.2"));
  EXPECT_EQ("<none>", SeenAt("10.0.0.2"));
  // With a flush interval of a minute the sighting is still only in memory, so the row seen next
  // can only come from the destructor.
  a_.reset();
  EXPECT_NE("<none>", SeenAt("10.0.0.2"));
}

TEST_F(PgPresenceTest, WithoutAFlushIntervalEachSightingIsWrittenAtOnce) {
  std::unique_ptr<PgPresence> each = Make(&now_a_, 0);
  ASSERT_TRUE(each->Record("10.0.0.1"));
  EXPECT_NE("<none>", SeenAt("10.0.0.1"));
  EXPECT_EQ(1, each->TEST_WriteCount());
  side_->Exec("DROP TABLE presence");
  testing::internal::CaptureStdout();
  // Here Record does the write itself and so reports its failure; with an interval, the failure
  // would surface at the flush.
  EXPECT_FALSE(each->Record("10.0.0.2"));
  EXPECT_EQ("relation \"presence\" does not exist\n",
            testing::internal::GetCapturedStdout());
}

TEST_F(PgPresenceTest, ALateSightingDoesNotMoveTheTimeBack) {
  // A row an hour ahead stands for a later sighting already written; the flush must keep the
  // greater time.
  side_->Exec("INSERT INTO presence VALUES "
              "('10.0.0.1', now() + interval '1 hour')");
  const std::string later = SeenAt("10.0.0.1");
  ASSERT_TRUE(a_->Record("10.0.0.1"));
  ASSERT_TRUE(a_->Flush());
  EXPECT_EQ(later, SeenAt("10.0.0.1"));
}

TEST_F(PgPresenceTest, ExpiredRowsAreDeletedOncePerWindow) {
  side_->Exec("INSERT INTO presence VALUES "
              "('gone', now() - interval '11 seconds')");
  ASSERT_TRUE(a_->Record("10.0.0.1"));
  ASSERT_TRUE(a_->Flush());
  // The row is 11 s old, so the list leaves it out, yet this flush has not deleted it.
  EXPECT_EQ("1", side_->One("SELECT count(*) FROM presence WHERE "
                            "ip_address = 'gone'"));
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1="}), Listed(a_->List()));
  // Only the server's own clock moves a whole window on, which makes the next flush delete expired
  // rows.
  now_a_ += PgPresence::kWindow;
  ASSERT_TRUE(a_->Record("10.0.0.2"));
  ASSERT_TRUE(a_->Flush());
  EXPECT_EQ("0", side_->One("SELECT count(*) FROM presence WHERE "
                            "ip_address = 'gone'"));
}

TEST_F(PgPresenceTest, FailuresArePrintedAndReported) {
  side_->Exec("DROP TABLE presence");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(a_->Record("10.0.0.1"));
  EXPECT_FALSE(a_->Flush());
  EXPECT_FALSE(a_->List().has_value());
  EXPECT_EQ("relation \"presence\" does not exist\n"
            "relation \"presence\" does not exist\n",
            testing::internal::GetCapturedStdout());
  // A failed write is not remembered: the next sighting is taken again.
  a_->CreateTable();
  // The clock has not moved since the failed write. Had that write counted, the one-second limit
  // would drop this sighting and the list would come back empty.
  EXPECT_TRUE(a_->Record("10.0.0.1"));
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1="}), Listed(a_->List()));
}

TEST_F(PgPresenceTest, ConcurrentSightingsOfManyClientsAreAllListed) {
  constexpr int kThreads = 8;
  constexpr int kClients = 50;
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Even threads use one server and odd ones the other, and each thread records the same 50
      // addresses, so the 400 sightings contend for the same rows.
      PgPresence& presence = t % 2 == 0 ? *a_ : *b_;
      for (int c = 0; c < kClients; ++c) {
        EXPECT_TRUE(presence.Record("10.1." + std::to_string(c)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // The list writes this server's own sightings first, and its four threads covered every address,
  // so 50 are due even if the other server has flushed nothing.
  EXPECT_EQ(static_cast<std::size_t>(kClients), a_->List().value().size());
}

}  // namespace
}  // namespace parley
