// Presence on the event streams, in-process on both stores: a stream is
// told who is here when it opens, and again whenever that changes (a ping,
// a registration, a client that leaves), without taking a change number.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "chat/server.h"
#include "endpoint_fixture.h"
#include "testutil/event_client.h"
#include "testutil/fake_http.h"

namespace parley {
namespace {

using test::EventClient;
using test::StreamEvent;

class PresenceEventsTest : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    if (IsSkipped()) return;
    // Read by the feed's thread while the test moves it.
    h_->server().TEST_SetClock([this] {
      return Server::Clock::time_point(std::chrono::nanoseconds(now_.load()));
    });
    EventFeed::Options options;
    options.poll = std::chrono::milliseconds(50);
    h_->server().TEST_SetFeedOptions(options);
  }
  void advance(std::chrono::nanoseconds d) { now_ += d.count(); }
  bool local() const { return GetParam() == test::StoreKind::kSqlite; }

  // A stream opened for `ip` on one end of a socket pair, read at the other.
  std::unique_ptr<EventClient> open(const std::string& ip) {
    int fds[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    h_->server().Feed().Open(fds[0], 11, ip, std::nullopt);
    auto c = std::make_unique<EventClient>(fds[1]);
    EXPECT_TRUE(c->ok());
    return c;
  }
  // Reads presence events until one lists `users` (a deadline, not a
  // time: the shared presence is read anew at most every half second).
  void expectPresence(EventClient& c, const std::string& users) {
    std::string last = "(none)";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      std::optional<StreamEvent> e = c.NextPresence(1000);
      if (!e) continue;
      EXPECT_EQ("", e->id) << "a presence event takes no change number";
      last = e->data;
      if (last == "{\"users\":" + users + "}") return;
    }
    ADD_FAILURE() << "expected " << users << ", last presence " << last;
  }
  int serve(const char* method, const char* path, const std::string& body,
            const char* peer) {
    return h_->Serve(method, path, body, peer).status;
  }

  std::atomic<std::int64_t> now_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

TEST_P(PresenceEventsTest, AStreamHearsWhoComesRegistersAndLeaves) {
  ASSERT_EQ(200, serve("PUT", "/username", "{\"username\":\"ann\"}",
                       "127.0.0.2:1"));
  const std::uint64_t seq = h_->server().Feed().CatchUp();
  std::unique_ptr<EventClient> ann = open("127.0.0.2");
  // Told at once who is here: its own client, kept present by the stream.
  expectPresence(*ann, "[\"ann\"]");
  // A client that pings, then registers.
  ASSERT_EQ(200, serve("GET", "/ping", "", "127.0.0.3:1"));
  expectPresence(*ann, "[\"\",\"ann\"]");
  ASSERT_EQ(200, serve("PUT", "/username", "{\"username\":\"bob\"}",
                       "127.0.0.3:1"));
  expectPresence(*ann, "[\"ann\",\"bob\"]");
  // A second stream is told the same at once.
  std::unique_ptr<EventClient> cat = open("127.0.0.4");
  expectPresence(*cat, "[\"\",\"ann\",\"bob\"]");
  expectPresence(*ann, "[\"\",\"ann\",\"bob\"]");
  // The presence events took no change number: the registration's reset
  // is the only change since.
  EXPECT_EQ(seq + 1, h_->server().Feed().CatchUp());
  if (!local()) return;  // on PostgreSQL the database's clock times it
  // bob stops polling and cat's stream closes: both are gone once more
  // than ten seconds have passed, with nobody polling.
  cat.reset();
  for (int i = 0; i < 200 && h_->server().Feed().OpenCount() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(1u, h_->server().Feed().OpenCount());
  advance(std::chrono::seconds(11));
  expectPresence(*ann, "[\"ann\"]");
}

// Past the list's limit a presence event carries the count alone, so that
// an arrival does not send every stream the whole room.
TEST_P(PresenceEventsTest, ALargeRoomIsCountedNotListed) {
  if (!local()) GTEST_SKIP() << "the in-memory table is SQLite's presence";
  std::unique_ptr<EventClient> c = open("127.0.0.2");
  const int pings = static_cast<int>(EventFeed::kPresenceListLimit);
  for (int i = 0; i < pings; ++i) {
    const std::string peer = "10.1." + std::to_string(i / 250) + "." +
                             std::to_string(i % 250) + ":1";
    ASSERT_EQ(200, serve("GET", "/ping", "", peer.c_str()));
  }
  // The stream's client and the pings: one more than the limit.
  const std::string want =
      "{\"count\":" + std::to_string(EventFeed::kPresenceListLimit + 1) + "}";
  std::string last = "(none)";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (last != want && std::chrono::steady_clock::now() < end) {
    if (std::optional<StreamEvent> e = c->NextPresence(1000)) last = e->data;
  }
  EXPECT_EQ(want, last);
}

PARLEY_ON_BOTH_STORES(PresenceEventsTest);

}  // namespace
}  // namespace parley
