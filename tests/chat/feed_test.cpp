// The change feed on both stores: what this server's writes and others'
// become in the change log.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat/server.h"
#include "store/database.h"
#include "registered_client.h"

namespace parley {
namespace {

class FeedTest : public RegisteredClientTest {
 protected:
  void SetUp() override {
    RegisteredClientTest::SetUp();
    if (IsSkipped()) return;
    start_ = feed().CatchUp();
  }
  EventFeed& feed() { return h_->server().Feed(); }

  // The changes since the last call, as "message 1 ann m1", "delete 1",
  // "rename bob rob", "reset" or "reset 127.0.0.2" (one for that address
  // only).
  std::vector<std::string> changes() {
    const std::uint64_t last = feed().CatchUp();
    std::vector<std::shared_ptr<const Change>> got;
    EXPECT_TRUE(feed().Log().After(start_, &got));
    start_ = last;
    std::vector<std::string> out;
    for (const auto& c : got) {
      switch (c->kind) {
        case Change::Kind::kMessage:
          out.push_back("message " + std::to_string(c->id) + " " + c->sender +
                        " " + c->content);
          break;
        case Change::Kind::kDelete:
          out.push_back("delete " + std::to_string(c->id));
          break;
        case Change::Kind::kRename:
          out.push_back("rename " + c->sender + " " + c->content);
          break;
        case Change::Kind::kReset: {
          std::string text = "reset";
          if (c->only) {
            for (const std::string& ip : *c->only) text += " " + ip;
          }
          out.push_back(text);
          break;
        }
      }
    }
    return out;
  }
  void post(const std::string& text, const char* peer = kA) {
    ASSERT_EQ(200, h_->Serve("PUT", "/messages",
                             "{\"message\":\"" + text + "\"}", peer)
                       .status);
  }
  // SQL by another process (on PostgreSQL another server, which counts
  // its writes in the change count).
  void elsewhere(const std::string& sql) {
    if (GetParam() == test::StoreKind::kSqlite) {
      h_->Query(sql);
      return;
    }
    h_->Query("WITH w AS (" + sql +
              " RETURNING 1) "
              "INSERT INTO changes (slot, n) SELECT 0, 1 "
              "WHERE EXISTS (SELECT 1 FROM w) "
              "ON CONFLICT (slot) DO UPDATE SET n = changes.n + 1");
  }

  std::uint64_t start_ = 0;
};

using Changes = std::vector<std::string>;

TEST_P(FeedTest, ThisServersWritesAreTheirEvents) {
  post("m1");
  post("m2");
  EXPECT_EQ((Changes{"message 1 ann m1", "message 2 ann m2"}), changes());
  ASSERT_EQ(
      200,
      h_->Serve("DELETE", "/messages", "{\"messageId\":\"+1\"}", kA).status);
  EXPECT_EQ(Changes{"delete 1"}, changes());
  // A message that comes and goes between two looks is no change at all.
  post("m3");
  ASSERT_EQ(
      200,
      h_->Serve("DELETE", "/messages", "{\"messageId\":\"3\"}", kA).status);
  const Changes both = changes();
  EXPECT_TRUE(both == Changes{} ||
              both == (Changes{"message 3 ann m3", "delete 3"}));
  // A delete that deletes nothing is no change.
  EXPECT_EQ(
      404,
      h_->Serve("DELETE", "/messages", "{\"messageId\":\"1\"}", kA).status);
  EXPECT_EQ(Changes{}, changes());
  // A zone concerns its viewers alone; a name every viewer.
  ASSERT_EQ(
      200, h_->Serve("POST", "/timezone", "{\"timezone\":\"UTC\"}", kA).status);
  EXPECT_EQ(Changes{"reset 127.0.0.2"}, changes());
  // A registration concerns only its address's viewers while the address
  // has no message; a rename is a rename event; a registration that names
  // older messages concerns every viewer.
  ASSERT_EQ(200,
            h_->Serve("PUT", "/username", "{\"username\":\"bob\"}", kB).status);
  EXPECT_EQ(Changes{"reset 127.0.0.3"}, changes());
  ASSERT_EQ(200,
            h_->Serve("PUT", "/username", "{\"username\":\"rob\"}", kB).status);
  EXPECT_EQ(Changes{"rename bob rob"}, changes());
  h_->StoreMessageAt("127.0.0.4", "before joining", "2024-03-01 14:05:09");
  EXPECT_EQ(Changes{"message 4 " " before joining"}, changes());
  ASSERT_EQ(200, h_->Serve("PUT", "/username", "{\"username\":\"cy\"}",
                           "127.0.0.4")
                     .status);
  EXPECT_EQ(Changes{"reset"}, changes());
}

// A post leaves the user rows as they were: the look that finds it does
// not read them again.
TEST_P(FeedTest, ALookAfterAPostReadsNoUserRow) {
  if (GetParam() != test::StoreKind::kSqlite) {
    GTEST_SKIP() << "the SQLite store counts the rows it reads";
  }
  auto* db = dynamic_cast<Database*>(h_->server().Database.get());
  ASSERT_NE(nullptr, db);
  post("m1");
  const std::uint64_t before = db->TEST_UserRowsRead();
  EXPECT_EQ(Changes{"message 1 ann m1"}, changes());
  EXPECT_EQ(before, db->TEST_UserRowsRead());
}

TEST_P(FeedTest, OtherWritersChangesAreEventsOrResets) {
  post("m1");
  changes();
  h_->StoreMessageAt("127.0.0.2", "from elsewhere", "2024-03-01 14:05:09");
  EXPECT_EQ(Changes{"message 2 ann from elsewhere"}, changes());
  elsewhere("DELETE FROM messages WHERE id = 1");
  EXPECT_EQ(Changes{"reset"}, changes());
  // A second user row lists every message of its address twice.
  elsewhere(
      "INSERT INTO users (ip_address, username) VALUES "
      "('127.0.0.2', 'twin')");
  EXPECT_EQ(Changes{"reset"}, changes());
  post("m3");
  EXPECT_EQ(Changes{"reset"}, changes());
  EXPECT_EQ(Changes{}, changes());
}

TEST_P(FeedTest, AnotherServersWritesWakeThisOnesFeed) {
  if (GetParam() != test::StoreKind::kPostgres) {
    GTEST_SKIP() << "a SQLite file has one server";
  }
  std::unique_ptr<test::ServerHarness> other = test::ServerHarness::Beside(*h_);
  EventFeed& theirs = other->server().Feed();
  const std::uint64_t start = theirs.CatchUp();
  // No stream is open there and nothing asks it to look: the notification
  // of this server's write does. Its listener connects on a thread of its
  // own, so a post made before it listens is not heard: post again each
  // second until one is.
  for (int i = 0; i < 600 && theirs.Log().Last() == start; ++i) {
    if (i % 20 == 0) post("from here");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::shared_ptr<const Change>> got;
  ASSERT_TRUE(theirs.Log().After(start, &got));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(Change::Kind::kMessage, got[0]->kind);
  EXPECT_EQ("from here", got[0]->content);
  EXPECT_EQ("ann", got[0]->sender);
}

PARLEY_ON_BOTH_STORES(FeedTest);

}  // namespace
}  // namespace parley
