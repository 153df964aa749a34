// What one client may hold of the real binary: a request head costs at most
// about twice the head limit however it is made up, one peer address holds
// at most its cap of connections, and a request head has a deadline once
// its first byte has come, while a connection between requests has none.
// The memory figures are printed; their bounds are checked in builds
// without sanitizers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testutil/server_process.h"

namespace parley {
namespace {

using test::Fetch;
using test::HttpClient;
using test::RawExchange;

using Clock = std::chrono::steady_clock;

// What the server sent on `fd` until it closed it, or kStillOpen when it
// has not closed it within `ms` (0: looks once).
constexpr char kStillOpen[] = "\x01 still open";

std::string readUntilClosed(int fd, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  std::string received;
  char buf[4096];
  do {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms == 0 ? 0 : 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return received;
    received.append(buf, static_cast<std::size_t>(n));
  } while (Clock::now() < end);
  return kStillOpen;
}

#ifdef PARLEY_TEST_SANITIZED
constexpr int kHeads = 10;
#else
constexpr int kHeads = 100;
#endif

TEST(ConnectionLimitsTest, AHeadOfTinyFieldsIsRefusedWithoutCostingTwentyTimesItsSize) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  const pid_t pid = s.process().pid();
  // 1 MiB of empty fields and a body that never comes.
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n";
  for (int i = 0; i < 262080; ++i) head += "a:\r\n";
  head += "\r\n";
  ASSERT_EQ(200, Fetch(s.port(), "GET", "/ping").status);
  const long base = test::ResetPeak(pid);
  ASSERT_GE(base, 0) << "cannot reset the peak RSS";
  std::vector<int> fds;
  for (int i = 0; i < kHeads; ++i) {
    // Two hundred connections per address at most, under the default cap.
    const std::string ip = "127.0.0." + std::to_string(2 + i / 200);
    const int fd = test::ConnectSocket(s.port(), ip);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(test::SendAll(fd, head));
  }
  for (int fd : fds) {
    const std::string reply = test::ReadReply(fd, 20000);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 431 ")) << reply.substr(0, 80);
  }
  const long rise = test::ProcStatusValue(pid, "VmHWM") - base;
  std::printf("[ figures  ] %d heads of 262,080 empty fields: peak RSS +%ld "
              "MiB (%ld KiB each)\n",
              kHeads, rise >> 10, rise / kHeads);
#ifndef PARLEY_TEST_SANITIZED
  // About twice the head limit each, and room for the thread and the
  // allocator: a quarter of the twenty times the head that it cost before.
  EXPECT_LT(rise, kHeads * 5L * 1024);
#endif
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(200, Fetch(s.port(), "GET", "/ping").status);
}

TEST(ConnectionLimitsTest, AnAddressPastItsCapIsClosedWhileOthersAreServed) {
  test::TestServer s("\"nameMaxLength\": 20",
                     ", \"maxConnectionsPerAddress\": 3, "
                     "\"trustedProxies\": [\"127.0.0.4\"]");
  ASSERT_TRUE(s.ok());
  const std::string ping =
      "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<HttpClient>(s.port(), "127.0.0.2"));
    ASSERT_EQ(200, held.back()->Send("GET", "/ping").status);
  }
  // The fourth of that address is closed without a reply.
  EXPECT_EQ("", RawExchange(s.port(), ping, "127.0.0.2", 10000));
  // Another address is served, and a trusted proxy has no cap.
  EXPECT_EQ(200, Fetch(s.port(), "GET", "/ping", "", {}, "127.0.0.3").status);
  std::vector<std::unique_ptr<HttpClient>> proxy;
  for (int i = 0; i < 5; ++i) {
    proxy.push_back(std::make_unique<HttpClient>(s.port(), "127.0.0.4"));
    EXPECT_EQ(200, proxy.back()->Send("GET", "/ping").status) << i;
  }
  // The connections within the cap go on being served.
  for (auto& c : held) EXPECT_EQ(200, c->Send("GET", "/ping").status);
  // One of them closed, the address gets a connection again (once the
  // server has seen the close).
  held.pop_back();
  bool served = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!served && std::chrono::steady_clock::now() < give_up) {
    served = RawExchange(s.port(), ping, "127.0.0.2", 10000)
                 .starts_with("HTTP/1.1 200 ");
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
  EXPECT_EQ("", s.process().Stderr());
}

TEST(ConnectionLimitsTest, AHeadPastItsDeadlineIsClosedAndAnIdleConnectionIsNot) {
  test::TestServer s("\"nameMaxLength\": 20", ", \"headTimeoutSeconds\": 1");
  ASSERT_TRUE(s.ok());
  // Between requests: a kept connection after its reply, and one that has
  // sent nothing yet.
  HttpClient idle(s.port(), "127.0.0.2");
  ASSERT_EQ(200, idle.Send("GET", "/ping").status);
  const int silent = test::ConnectSocket(s.port(), "127.0.0.3");
  ASSERT_GE(silent, 0);
  // Within a body: the head's deadline is over once the head is.
  const std::string body = "{\"username\":\"slow\"}";
  const int mid_body = test::ConnectSocket(s.port(), "127.0.0.4");
  ASSERT_GE(mid_body, 0);
  ASSERT_TRUE(test::SendAll(
      mid_body, "PUT /username HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" +
                    body.substr(0, 5)));

  // A head that stops halfway, and one that trickles on and on: both are
  // closed, without a reply.
  const int partial = test::ConnectSocket(s.port(), "127.0.0.5");
  ASSERT_GE(partial, 0);
  ASSERT_TRUE(test::SendAll(partial, "GET /ping HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_EQ("", readUntilClosed(partial, 60000));
  ::close(partial);
  const int trickle = test::ConnectSocket(s.port(), "127.0.0.6");
  ASSERT_GE(trickle, 0);
  ASSERT_TRUE(test::SendAll(trickle, "GET /ping HTTP/1.1\r\nX-A: "));
  bool closed = false;
  for (int i = 0; i < 600 && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    closed = !test::SendAll(trickle, "a") ||
             readUntilClosed(trickle, 0) != kStillOpen;
  }
  EXPECT_TRUE(closed);
  ::close(trickle);

  // The others outlived both deadlines and are served.
  EXPECT_EQ(200, idle.Send("GET", "/ping").status);
  ASSERT_TRUE(test::SendAll(silent, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(0u, test::ReadReply(silent).find("HTTP/1.1 200 "));
  ASSERT_TRUE(test::SendAll(mid_body, body.substr(5)));
  const std::string reply = test::ReadReply(mid_body);
  EXPECT_EQ(0u, reply.find("HTTP/1.1 200 ")) << reply;
  EXPECT_NE(std::string::npos, reply.find("Username registered")) << reply;
  ::close(silent);
  ::close(mid_body);
  EXPECT_EQ("", s.process().Stderr());
}

}  // namespace
}  // namespace parley
