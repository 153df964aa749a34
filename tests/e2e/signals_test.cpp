// The signals a service manager sends, to the real binary: SIGTERM stops
// accepting, closes idle connections at once, lets the requests in
// progress finish (cutting those that outlast the grace), closes the store
// and exits with 0; SIGHUP leaves the server serving.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testutil/server_process.h"

namespace parley {
namespace {

using test::Fetch;

using Clock = std::chrono::steady_clock;

// Whether the port stops taking connections within `ms`.
bool refusedWithin(int port, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    const int fd = test::ConnectSocket(port, "127.0.0.9");
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Whether the server's standard output holds `text` within `ms`.
bool printedWithin(test::ServerProcess& p, const std::string& text, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (p.Stdout().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A connection from `ip` that was served once (so it has been accepted)
// and then sent the head of a registration and half of its body.
struct SlowClient {
  int fd = -1;
  std::string rest;
};

SlowClient startRegistration(int port, const std::string& ip,
                             const std::string& name) {
  SlowClient c;
  c.fd = test::ConnectSocket(port, ip);
  if (c.fd < 0) return c;
  test::SendAll(c.fd, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  if (test::ReadReply(c.fd).find("HTTP/1.1 200 ") != 0) return c;
  const std::string body = "{\"username\":\"" + name + "\"}";
  const std::size_t half = body.size() / 2;
  test::SendAll(c.fd, "PUT /username HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" +
                          body.substr(0, half));
  c.rest = body.substr(half);
  return c;
}

TEST(SignalsTest, SigtermFinishesTheRequestsInProgressAndExitsWithZero) {
  test::TestServer s("\"nameMaxLength\": 20", ", \"shutdownGraceSeconds\": 600");
  ASSERT_TRUE(s.ok());
  const int idle = test::ConnectSocket(s.port(), "127.0.0.2");
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(test::SendAll(idle, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(0u, test::ReadReply(idle).find("HTTP/1.1 200 "));
  std::vector<SlowClient> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(startRegistration(s.port(), "127.0.0." + std::to_string(3 + i),
                                     "slow" + std::to_string(i)));
    ASSERT_FALSE(slow.back().rest.empty()) << i;
  }

  s.process().Kill(SIGTERM);
  // The idle connection is closed and the port refused while the slow
  // requests still wait for their bodies.
  EXPECT_TRUE(test::ClosedWithin(idle, 20000));
  EXPECT_TRUE(refusedWithin(s.port(), 20000));
  EXPECT_EQ(-1, s.process().Wait(0));
  for (const SlowClient& c : slow) {
    ASSERT_TRUE(test::SendAll(c.fd, c.rest));
    const std::string reply = test::ReadReply(c.fd, 20000);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 200 ")) << reply;
    EXPECT_NE(std::string::npos, reply.find("Connection: close\r\n")) << reply;
    EXPECT_NE(std::string::npos, reply.find("Username registered")) << reply;
    EXPECT_TRUE(test::ClosedWithin(c.fd, 20000));
    ::close(c.fd);
  }
  EXPECT_EQ(0, s.process().Wait(20000));
  EXPECT_NE(std::string::npos, s.process().Stdout().find("SIGTERM: stopping"));
  EXPECT_NE(std::string::npos, s.process().Stdout().find("\nServer stopped\n"));
  EXPECT_EQ("6\n", test::QueryDatabase(
                     s.db_path(),
                     "SELECT count(*) FROM users WHERE username LIKE 'slow%'"));
  ::close(idle);
  EXPECT_EQ("", s.process().Stderr());
}

TEST(SignalsTest, SigtermCutsARequestThatOutlastsTheGrace) {
  test::TestServer s("\"nameMaxLength\": 20", ", \"shutdownGraceSeconds\": 1");
  ASSERT_TRUE(s.ok());
  SlowClient c = startRegistration(s.port(), "127.0.0.2", "never");
  ASSERT_FALSE(c.rest.empty());
  s.process().Kill(SIGTERM);
  EXPECT_TRUE(test::ClosedWithin(c.fd, 60000));
  EXPECT_EQ(0, s.process().Wait(60000));
  ::close(c.fd);
}

TEST(SignalsTest, SighupLeavesTheServerServing) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  test::HttpClient kept(s.port(), "127.0.0.2");
  ASSERT_EQ(200, kept.Send("GET", "/ping").status);
  s.process().Kill(SIGHUP);
  EXPECT_TRUE(printedWithin(s.process(), "SIGHUP: nothing to reopen", 20000));
  EXPECT_EQ(-1, s.process().Wait(0));
  EXPECT_EQ(200, Fetch(s.port(), "GET", "/ping").status);
  EXPECT_EQ(200, kept.Send("GET", "/ping").status);
  EXPECT_EQ("", s.process().Stderr());
}

}  // namespace
}  // namespace parley
