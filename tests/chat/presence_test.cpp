/*
 * Checks whom the server counts as present: a ping or a /users request records the caller's
 * address without its port, and /users answers with a name for each present address, empty where
 * there is no user row. The fixture replaces the server's clock with one the test moves, so expiry
 * on SQLite can be checked to the nanosecond; steps that need this are left out on PostgreSQL,
 * where the database's clock decides. The last tests look beneath the replies, at the identity of
 * list objects and the count of rows read, to tell a reused list from one made anew.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat/presence.h"
#include "chat/presence_table.h"
#include "chat/server.h"
#include "endpoint_fixture.h"
#include "registered_client.h"
#include "store/database.h"
#include "testutil/fake_http.h"
#include "util/mutex.h"

namespace parley {
namespace {

class PresenceTest : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked here
    // before h_ is used.
    if (IsSkipped()) return;
    // The server reads now_ through this callback without a lock, so advance must not run while
    // another thread is serving a request. The concurrent test below leaves the clock alone.
    h_->server().TEST_SetClock([this] { return now_; });
  }
  // Asking also records the asker, so `peer` is in the list that comes back.
  std::string users(const std::string& peer) {
    return h_->Serve("GET", "/users", "", peer).body;
  }
  void advance(std::chrono::nanoseconds d) { now_ += d; }
  // Whether presence is the server's own table, timed by its clock; on
  // PostgreSQL it is shared and timed by the database's clock
  // (pg_presence_test and cluster_test test it there).
  bool local() const { return GetParam() == test::StoreKind::kSqlite; }

  Server::Clock::time_point now_{std::chrono::hours(1)};
};

TEST_P(PresenceTest, PingRecordsAnyMethodWithAnEmptyReply) {
  for (const char* method : {"GET", "POST", "DELETE", "get"}) {
    test::FakeResponseWriter w = h_->Serve(method, "/ping", "{", "127.0.0.5:1");
    EXPECT_EQ(200, w.status);
    EXPECT_TRUE(w.wrote_header);
    EXPECT_EQ("", w.body);
    EXPECT_TRUE(w.header.empty());
  }
  // Four pings from one address make one entry; the other empty name is the asker, 127.0.0.6.
  EXPECT_EQ("{\"users\":[\"\",\"\"]}\n", users("127.0.0.6:1"));
}

TEST_P(PresenceTest, UsersListsNamesAndGuests) {
  EXPECT_EQ("{\"users\":[\"\"]}\n", users("127.0.0.2:1"));
  EXPECT_EQ(200, h_->Serve("PUT", "/username", "{\"username\":\"ann\"}",
                          "127.0.0.3:1")
                     .status);
  // Another port than the registration's, but the same address, so ann is found by address and
  // listed once.
  h_->Serve("GET", "/ping", "", "127.0.0.3:9");
  std::string list = users("127.0.0.2:2");
  // Either order passes, as the order of names is not part of what is tested.
  EXPECT_TRUE(list == "{\"users\":[\"ann\",\"\"]}\n" ||
              list == "{\"users\":[\"\",\"ann\"]}\n")
      << list;
}

TEST_P(PresenceTest, EntriesExpireAfterMoreThanTenSeconds) {
  if (!local()) GTEST_SKIP() << "the presence table is the database's";
  h_->Serve("GET", "/ping", "", "127.0.0.2:1");
  advance(std::chrono::seconds(10));
  h_->Serve("GET", "/ping", "", "127.0.0.3:1");  // 127.0.0.2 is exactly 10 s old
  {
    // The lock ends with this block, because serving the next ping needs the same mutex.
    MutexLock lock(&h_->server().mu);
    EXPECT_EQ(2u, h_->server().Connected.size());
  }
  advance(std::chrono::nanoseconds(1));
  h_->Serve("GET", "/ping", "", "127.0.0.3:1");
  MutexLock lock(&h_->server().mu);
  EXPECT_EQ(1u, h_->server().Connected.size());
  EXPECT_EQ(1u, h_->server().Connected.count("127.0.0.3"));
}

TEST_P(PresenceTest, CleanupRemovesEveryStaleEntryInOneWalk) {
  if (!local()) GTEST_SKIP() << "the presence table is the database's";
  for (int i = 0; i < 200; ++i) {
    h_->server().updateActivity("10.0.0." + std::to_string(i));
  }
  advance(std::chrono::seconds(5));
  // The even addresses are seen again at 5 s. At 11 s they are 6 s old and stay, while the odd
  // ones are 11 s old and go, which leaves 100 of 200.
  for (int i = 0; i < 200; i += 2) {
    h_->server().updateActivity("10.0.0." + std::to_string(i));
  }
  advance(std::chrono::seconds(6));
  h_->server().cleanupActivity();
  MutexLock lock(&h_->server().mu);
  EXPECT_EQ(100u, h_->server().Connected.size());
  for (const auto& entry : h_->server().Connected) {
    // "10.0.0." is seven characters long, so substr(7) is the last number of the address.
    EXPECT_EQ(0, std::stoi(entry.first.substr(7)) % 2) << entry.first;
  }
}

TEST_P(PresenceTest, UsersRefusesOtherMethodsWithoutRecording) {
  // The lower-case "get" is refused too: /users compares the method by exact case, while /ping
  // accepts any.
  for (const char* method : {"POST", "HEAD", "get"}) {
    test::FakeResponseWriter w = h_->Serve(method, "/users", "", "127.0.0.9:1");
    EXPECT_EQ(405, w.status);
    EXPECT_EQ("{\"error\": \"Method not allowed\"}\n", w.body);
  }
  {
    MutexLock lock(&h_->server().mu);
    EXPECT_TRUE(h_->server().Connected.empty());
  }
  EXPECT_EQ("{\"users\":[\"\"]}\n", users("127.0.0.8:1"));
}

// Two servers on one store: on SQLite each keeps presence to itself; on
// PostgreSQL each lists the other's clients, with their names, within the
// time a server holds its sightings and keeps its list.
TEST_P(PresenceTest, TwoServersOnOneStoreShareItOnlyOnPostgres) {
  std::unique_ptr<test::ServerHarness> other = test::ServerHarness::Beside(*h_);
  ASSERT_EQ(200, h_->Serve("PUT", "/username", "{\"username\":\"ann\"}",
                           "127.0.0.2:1").status);
  h_->Serve("GET", "/ping", "", "127.0.0.2:1");
  h_->Serve("GET", "/ping", "", "127.0.0.3:1");
  const auto listed = [&] { return other->Serve("GET", "/users", "", "127.0.0.4:1").body; };
  if (local()) {
    EXPECT_EQ("{\"users\":[\"\"]}\n", listed());
    return;
  }
  std::string list;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    list = listed();
    if (list.find("ann") != std::string::npos && list.size() > 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(list == "{\"users\":[\"\",\"\",\"ann\"]}\n" ||
              list == "{\"users\":[\"\",\"ann\",\"\"]}\n" ||
              list == "{\"users\":[\"ann\",\"\",\"\"]}\n")
      << list;
}

// Callers that ask at the same time may share a walk, but a caller must never get a list made
// before its own entry was in it. Each has a name of its own, so a reply without it shows exactly
// that.
TEST_P(PresenceTest, EveryCallerOfConcurrentWalksIsListed) {
  constexpr int kCallers = 24;
  for (int i = 0; i < kCallers; ++i) {
    const std::string peer = "127.0.1." + std::to_string(i) + ":1";
    ASSERT_EQ(200, h_->Serve("PUT", "/username",
                            "{\"username\":\"c" + std::to_string(i) + "\"}", peer)
                       .status);
  }
  // Sized before the threads start, so each writes its own slots without a lock and the vector
  // never moves. Caller 3 in round 2 writes slot 3 * 4 + 2 = 14.
  std::vector<std::string> replies(kCallers * 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        replies[t * 4 + round] = users("127.0.1." + std::to_string(t) + ":1");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kCallers; ++t) {
    for (int round = 0; round < 4; ++round) {
      // The quotes are part of the search, so "c1" is not found inside "c10".
      EXPECT_NE(std::string::npos,
                replies[t * 4 + round].find("\"c" + std::to_string(t) + "\""))
          << replies[t * 4 + round];
    }
  }
}

TEST_P(PresenceTest, AWalkShowsEveryChangeOfNamesAndAddresses) {
  EXPECT_EQ("{\"users\":[\"\"]}\n", users("127.0.0.2:1"));
  // Asked again with nothing changed, so a kept list may answer; the renames that follow have to
  // show in the very next reply all the same.
  EXPECT_EQ("{\"users\":[\"\"]}\n", users("127.0.0.2:1"));
  ASSERT_EQ(200, h_->Serve("PUT", "/username", "{\"username\":\"ann\"}",
                          "127.0.0.2:1").status);
  EXPECT_EQ("{\"users\":[\"ann\"]}\n", users("127.0.0.2:1"));
  ASSERT_EQ(200, h_->Serve("PUT", "/username", "{\"username\":\"anna\"}",
                          "127.0.0.2:1").status);
  EXPECT_EQ("{\"users\":[\"anna\"]}\n", users("127.0.0.2:1"));
  if (!local()) return;  // the database's clock times the rest
  advance(std::chrono::seconds(11));
  EXPECT_EQ("{\"users\":[\"\"]}\n", users("127.0.0.3:1"));
  std::string both = users("127.0.0.2:1");
  EXPECT_TRUE(both == "{\"users\":[\"\",\"anna\"]}\n" ||
              both == "{\"users\":[\"anna\",\"\"]}\n")
      << both;
}

PARLEY_ON_BOTH_STORES(PresenceTest);

// The collaborator alone, on the SQLite store: a kept walk answers while
// nothing changed; capacity zero makes every list anew, with the same bytes.
TEST(PresenceCapacityTest, AKeptWalkAnswersUntilCapacityZeroMakesEachAnew) {
  test::ServerHarness h;
  ASSERT_EQ(200, h.Serve("PUT", "/username", "{\"username\":\"ann\"}",
                         "127.0.0.7:1")
                     .status);
  Mutex mu;
  PresenceTable table;
  // Shares the server's store but has its own mutex and table, so the request above leaves no
  // entry in it. Both are declared before `presence`, which points to them, and so outlive it.
  Presence presence(&mu, &table, h.server().Database.get(), nullptr);
  presence.Record("127.0.0.7");
  presence.Record("127.0.0.8");
  const auto first = presence.ListFor("127.0.0.7");
  // Pointers are compared: equal means the same kept list, unequal a list made anew.
  EXPECT_EQ(first, presence.ListFor("127.0.0.7"));
  presence.SetCapacity(0);
  const auto fresh = presence.ListFor("127.0.0.7");
  EXPECT_NE(first, fresh);
  EXPECT_NE(fresh, presence.ListFor("127.0.0.7"));
  EXPECT_EQ(*first->reply->bytes(), *fresh->reply->bytes());
  EXPECT_EQ((std::vector<std::string>{"ann", ""}), fresh->names);
}

}  // namespace
}  // namespace parley

namespace parley {
namespace {

// The names of the present are read from the store only when the present
// addresses or the store have changed since the last list (the kept rows
// are off here, so that every name asked for is a row read).
class PresenceWalkTest : public RegisteredClientTest {};

TEST_P(PresenceWalkTest, AnUnchangedStoreIsNotAskedForTheNamesAgain) {
  if (GetParam() != test::StoreKind::kSqlite) {
    GTEST_SKIP() << "the SQLite store counts the rows it reads";
  }
  // The row counter and the kept-row setting belong to the SQLite class, not to the store's
  // interface, hence the cast and the skip above.
  auto* db = dynamic_cast<Database*>(h_->server().Database.get());
  ASSERT_NE(nullptr, db);
  db->SetKeptRowBytes(0);
  // Makes kB present; kA becomes present by asking for the list itself.
  ASSERT_EQ(200, h_->Serve("POST", "/ping", "", kB).status);
  const std::string both = "{\"users\":[\"\",\"ann\"]}\n";
  ASSERT_EQ(both, h_->Serve("GET", "/users", "", kA).body);
  // Taken after the first list, which had to read the names; from here an unchanged store must add
  // nothing.
  const std::uint64_t read = db->TEST_UserRowsRead();
  EXPECT_EQ(both, h_->Serve("GET", "/users", "", kA).body);
  EXPECT_EQ(read, db->TEST_UserRowsRead());
  // Another process renames ann: the next list reads the names again.
  h_->Query("UPDATE users SET username = 'anna' WHERE ip_address = '127.0.0.2'");
  EXPECT_EQ("{\"users\":[\"\",\"anna\"]}\n",
            h_->Serve("GET", "/users", "", kA).body);
  // The count has grown, so the new name came from rows read again.
  EXPECT_LT(read, db->TEST_UserRowsRead());
}

PARLEY_ON_BOTH_STORES(PresenceWalkTest);

}  // namespace
}  // namespace parley
