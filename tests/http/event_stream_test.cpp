/*
 * Drives the hub that keeps event streams open, over real socket pairs. Open takes a descriptor,
 * the first bytes, and one callback each for the start and the end of the stream. Promises carry
 * those callbacks back to the test thread, and sends go through Post to the stream's shard. The
 * tests cover the order of output, heartbeats, a client that closes and a reader that is too slow.
 */
#include "http/event_stream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

namespace parley {
namespace {

using namespace std::chrono_literals;

// A socket pair: the hub takes one end, the test reads the other.
struct Pair {
  Pair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
  // Only the test's end is closed here; fds[0] is left to the hub. A test that closes its end
  // early sets it to -1 so that it is not closed twice.
  ~Pair() {
    if (fds[1] >= 0) ::close(fds[1]);
  }
  // What arrives within `ms`, up to `want` bytes; "" at once on EOF.
  std::string Read(std::size_t want, int ms = 5000) {
    std::string out;
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fds[1], POLLIN, 0};
      // The time left is checked first, since poll waits without limit on a negative timeout.
      if (left.count() <= 0 ||
          ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        break;
      char buf[4096];
      const ssize_t n = ::read(fds[1], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int fds[2] = {-1, -1};
};

EventStreamHub::Options options(std::chrono::milliseconds heartbeat,
                                std::size_t max_queued = 1 << 20) {
  EventStreamHub::Options o;
  o.threads = 2;
  o.heartbeat = heartbeat;
  o.max_queued = max_queued;
  return o;
}

TEST(EventStreamTest, SendsTheFirstBytesThenWhatItIsGivenThenComments) {
  EventStreamHub hub(options(100ms));
  Pair pair;
  std::promise<EventStream*> opened;
  hub.Open(
      pair.fds[0], "head\n", [&](EventStream* s) { opened.set_value(s); },
      [](EventStream*) {});
  EventStream* stream = opened.get_future().get();
  EXPECT_EQ("head\n", pair.Read(5));
  hub.Post(stream->shard(), [stream] {
    stream->Send(std::make_shared<const std::string>("one\n"));
    stream->Send(std::make_shared<const std::string>("two\n"));
  });
  EXPECT_EQ("one\ntwo\n", pair.Read(8));
  // Silence is broken by a comment each heartbeat.
  const std::string comment = ": keep-alive\n\n";
  // Each comment is 14 bytes, so this waits for 28, about 200 ms at a 100 ms heartbeat.
  EXPECT_EQ(comment + comment, pair.Read(2 * comment.size()));
  EXPECT_EQ(1u, hub.OpenCount());
}

TEST(EventStreamTest, TheClientClosingEndsTheStream) {
  // The heartbeat is longer than the 10 s wait below, so the end must come from noticing the
  // close, not from a failed heartbeat.
  EventStreamHub hub(options(25000ms));
  Pair pair;
  std::promise<void> ended;
  hub.Open(
      pair.fds[0], "head\n", [](EventStream*) {},
      [&](EventStream*) { ended.set_value(); });
  EXPECT_EQ("head\n", pair.Read(5));
  ::close(pair.fds[1]);
  pair.fds[1] = -1;
  EXPECT_EQ(std::future_status::ready, ended.get_future().wait_for(10s));
  EXPECT_EQ(0u, hub.OpenCount());
}

TEST(EventStreamTest, AReaderThatFallsBehindIsEnded) {
  EventStreamHub hub(options(25000ms, 64 * 1024));
  Pair pair;
  // Small socket buffers fill soon, so the pieces pile up in the hub's queue.
  int small = 4096;
  ::setsockopt(pair.fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::promise<EventStream*> opened;
  std::promise<void> ended;
  hub.Open(
      pair.fds[0], "", [&](EventStream* s) { opened.set_value(s); },
      [&](EventStream*) { ended.set_value(); });
  EventStream* stream = opened.get_future().get();
  std::atomic<int> sent{0};
  hub.Post(stream->shard(), [stream, &sent] {
    const auto piece = std::make_shared<const std::string>(1024, 'x');
    while (stream->Send(piece)) ++sent;
  });
  EXPECT_EQ(std::future_status::ready, ended.get_future().wait_for(10s));
  // 64 pieces of 1024 bytes are exactly the 65536 allowed in the queue, so at least that many
  // sends must succeed.
  EXPECT_GE(sent.load(), 64);
}

}  // namespace
}  // namespace parley
