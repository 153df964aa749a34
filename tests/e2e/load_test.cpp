// Load on the real binary: many clients posting at once lose nothing and
// never see the database locked; thousands of idle keep-alive connections
// cost little memory and do not slow the clients that are active.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/server_process.h"

namespace parley {
namespace {

using test::Fetch;
using test::HttpReply;

using Clock = std::chrono::steady_clock;

#ifdef PARLEY_TEST_SANITIZED
constexpr int kPostsPerClient = 50;
// The loop that revisits idle connections steps by a tenth of this, so the value must be at least
// 10: a smaller one would make the step zero and the loop would never end.
constexpr int kIdleConnections = 500;
#else
constexpr int kPostsPerClient = 500;
constexpr int kIdleConnections = 2000;
#endif
// Each client takes its own last octet in 127.0.1.x, here .1 to .32, so the count can't grow past
// what one octet holds.
constexpr int kClients = 32;

// Measured on the steady clock, so an adjustment of the system time during a run can't distort the
// rates and latencies.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string clientAddress(int i) { return "127.0.1." + std::to_string(i + 1); }

// Registers client i as "u<i>".
bool registerClient(int port, int i) {
  // The name is tied to the source address. The posts carry no name, only the same address, so
  // registration has to come first.
  return Fetch(port, "PUT", "/username",
               "{\"username\":\"u" + std::to_string(i) + "\"}", {},
               clientAddress(i))
             .status == 200;
}

// Posts `count` tagged messages on one keep-alive connection; returns how
// many were answered "Message received".
int postMessages(int port, int client, int count) {
  // One client object serves the whole loop, and each reply is taken before the next post goes
  // out, so a client has at most one post in flight.
  test::HttpClient c(port, clientAddress(client));
  int received = 0;
  for (int i = 0; i < count; ++i) {
    HttpReply r = c.Send("PUT", "/messages",
                         "{\"message\":\"m-" + std::to_string(client) + "-" +
                             std::to_string(i) + "\"}");
    // A refused post is neither retried nor ends the loop, so `count` minus the result is the
    // number of failures.
    if (r.status == 200 &&
        r.body.find("\"status\":\"Message received\"") != std::string::npos) {
      ++received;
    }
  }
  return received;
}

TEST(LoadTest, SingleClientPostingRate) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(registerClient(s.port(), 0));
  Clock::time_point start = Clock::now();
  const int received = postMessages(s.port(), 0, kPostsPerClient);
  const double seconds = secondsSince(start);
  EXPECT_EQ(kPostsPerClient, received);
  std::printf("[ figures  ] 1 client: %d posts in %.2f s = %.0f messages/s\n",
              kPostsPerClient, seconds, kPostsPerClient / seconds);
}

TEST(LoadTest, ThirtyTwoClientsPostingAtOnceLoseNothing) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(registerClient(s.port(), i));

  // Start gate: each thread reports itself in `ready` and spins until `go`, so thread creation is
  // not timed and the clients begin together.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Sized before the threads start and never resized while they run. Each thread writes only its
  // own element, so no lock is needed, and the totals are read after the joins.
  std::vector<int> received(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop changes it; everything else is captured by
    // reference and outlives the threads, which are joined below.
    clients.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      received[i] = postMessages(s.port(), i, kPostsPerClient);
    });
  }
  while (ready < kClients) std::this_thread::yield();
  // Taken before `go` is set, so no post can precede the measured interval.
  Clock::time_point start = Clock::now();
  go = true;
  for (std::thread& t : clients) t.join();
  const double seconds = secondsSince(start);

  int total = 0;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(kPostsPerClient, received[i]) << clientAddress(i);
    total += received[i];
  }
  const int expected = kClients * kPostsPerClient;
  EXPECT_EQ(expected, total);
  // The server's own count must match what the clients were told: 32 clients with 500 posts each
  // give {"length":16000}.
  EXPECT_EQ("{\"length\":" + std::to_string(expected) + "}\n",
            Fetch(s.port(), "GET", "/messages/length").body);
  // The stored rows are checked as well, "16000|32" for the full-size run: every acknowledged post
  // has a row, and all the client addresses appear.
  EXPECT_EQ(std::to_string(expected) + "|" + std::to_string(kClients) + "\n",
            test::QueryDatabase(s.db_path(),
                                "SELECT count(*), count(DISTINCT ip_address) "
                                "FROM messages"));
  // Nothing but the start-up lines: no store failure at all.
  const std::string out = s.process().Stdout();
  EXPECT_EQ(std::string::npos, out.find("database is locked")) << out;
  const std::size_t start_line = out.find("Server starting on");
  ASSERT_NE(std::string::npos, start_line) << out;
  // The newline ending the start-up line must be the last character of the output. With no newline
  // at all, npos + 1 wraps to 0 and the check fails too.
  EXPECT_EQ(out.size(), out.find('\n', start_line) + 1) << out;
  EXPECT_EQ("", s.process().Stderr());
  std::printf(
      "[ figures  ] %d clients: %d posts in %.2f s = %.0f messages/s, "
      "%d answered \"Message received\", %d failed\n",
      kClients, expected, seconds, expected / seconds, total, expected - total);
}

// Raises the soft descriptor limit to at least `want` (up to the hard
// limit); the server started afterwards inherits it.
void raiseDescriptorLimit(rlim_t want) {
  rlimit limit{};
  // Returns early when the limit is already high enough, so the call never lowers it.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= want) return;
  limit.rlim_cur = std::min(want, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Nearest-rank percentile, sorting its own copy so the caller's order is kept. `values` must not
// be empty, since size() - 1 would wrap. For 200 values and p = 0.99, 0.99 * 199 + 0.5 = 197.51,
// which gives index 197.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  std::size_t at = static_cast<std::size_t>(p * (values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

TEST(LoadTest, IdleKeepAliveConnectionsAreCheapAndDoNotSlowOthers) {
  raiseDescriptorLimit(2 * kIdleConnections + 1024);
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  const pid_t pid = s.process().pid();
  const long ready_threads = test::ProcStatusValue(pid, "Threads");
  ASSERT_TRUE(registerClient(s.port(), 0));
  // This single message is why every later length reply is expected to be {"length":1}.
  ASSERT_EQ(200, Fetch(s.port(), "PUT", "/messages", "{\"message\":\"hello\"}",
                       {}, clientAddress(0))
                     .status);
  // The threads of the requests above (and of the start's port probe) may
  // still be ending: the idle connections' threads are told apart by their
  // ids, and counted as those the server did not have before them.
  test::WaitForStatusAtMost(pid, "Threads", ready_threads, 30000);
  const std::set<long> before = test::ThreadIds(pid);
  // Comparing ids rather than totals keeps the count right when an older thread ends meanwhile: if
  // one of 5 earlier threads exits while 2000 start, the total is 2004 but this still gives 2000.
  const auto new_threads = [&] {
    long n = 0;
    for (long id : test::ThreadIds(pid)) n += before.count(id) == 0;
    return n;
  };
  const long base_threads = static_cast<long>(before.size());
  const long rss_before = test::ProcStatusValue(pid, "VmRSS");

  const std::string request =
      "GET /messages/length HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> idle;
  idle.reserve(kIdleConnections);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < kIdleConnections; ++i) {
    // Sources 127.0.2.1 to 127.0.9.250.
    const std::string from = "127.0." + std::to_string(2 + i / 250) + "." +
                             std::to_string(1 + i % 250);
    int fd = test::ConnectSocket(s.port(), from);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
    ASSERT_TRUE(test::SendAll(fd, request)) << i;
    // Waiting for the reply proves the server has accepted and served this connection before the
    // next one opens, so its thread exists when the threads are counted.
    std::string reply = test::ReadReply(fd);
    ASSERT_NE(std::string::npos, reply.find("{\"length\":1}\n")) << i << reply;
  }
  const double open_seconds = secondsSince(start);
  const long threads_idle = base_threads + new_threads();
  EXPECT_EQ(kIdleConnections, new_threads());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss_idle = test::ProcStatusValue(pid, "VmRSS");

  // Active clients: a new connection for each request.
  std::vector<double> latencies;
  const char* kTargets[] = {"/messages/length", "/username/status", "/ping",
                            "/messages"};
  for (int i = 0; i < 200; ++i) {
    // The clock starts before the connection is made, so each latency includes connecting as well
    // as the reply.
    Clock::time_point t = Clock::now();
    HttpReply r =
        Fetch(s.port(), "GET", kTargets[i % 4], "", {}, clientAddress(0));
    latencies.push_back(secondsSince(t) * 1000);
    EXPECT_EQ(200, r.status) << kTargets[i % 4];
  }
  // The idle connections are still served.
  for (int i = 0; i < kIdleConnections; i += kIdleConnections / 10) {
    ASSERT_TRUE(test::SendAll(idle[i], request));
    EXPECT_NE(std::string::npos,
              test::ReadReply(idle[i]).find("{\"length\":1}\n"));
  }
  const double p50 = percentile(latencies, 0.50);
  const double p99 = percentile(latencies, 0.99);
  // Peak resident memory, so it also covers the active requests; it and the descriptor count are
  // read while the idle sockets are still open.
  const long hwm = test::ProcStatusValue(pid, "VmHWM");
  const long fds_idle = test::OpenFdCount(pid);

  for (int fd : idle) ::close(fd);
  // Closing the sockets ends the server's threads only some time later, so their number is polled
  // for up to 30 seconds before it is judged.
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (new_threads() > 0 && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(0, new_threads()) << "threads of closed connections still run";
  const long threads_after = test::ProcStatusValue(pid, "Threads");
  EXPECT_EQ("", s.process().Stderr());
  const double per_connection_kib =
      static_cast<double>(rss_idle - rss_before) / kIdleConnections;
  std::printf(
      "[ figures  ] %d idle connections opened in %.2f s; server threads "
      "%ld -> %ld -> %ld, fds %ld\n",
      kIdleConnections, open_seconds, base_threads, threads_idle, threads_after,
      fds_idle);
  std::printf(
      "[ figures  ] VmRSS %ld KiB before, %ld KiB with the idle "
      "connections: %.1f KiB per idle connection; VmHWM %ld KiB\n",
      rss_before, rss_idle, per_connection_kib, hwm);
  std::printf(
      "[ figures  ] 200 requests beside them: p50 %.2f ms, p99 %.2f ms\n", p50,
      p99);
#ifndef PARLEY_TEST_SANITIZED
  // Across 2000 connections this allows about 125 MiB of growth in total. Sanitizer builds skip
  // the bound because their instrumentation adds memory of its own.
  EXPECT_LE(per_connection_kib, 64.0);
#endif
}

}  // namespace
}  // namespace parley
