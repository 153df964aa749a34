// Requests a hostile client would send, against the real binary: fields at
// the sizes where limits live, framing that could hide a second request,
// bodies that nobody reads or that cannot get their memory, and more
// connections than a process has descriptors by default. Every one of them
// must leave the server serving everyone else.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "testutil/server_process.h"

namespace parley {
namespace {

using test::Fetch;
using test::HttpReply;
using test::RawExchange;

using Clock = std::chrono::steady_clock;

bool alive(test::ServerProcess& p) { return p.Wait(0) == -1; }

// Closes a client socket with a reset, so that thousands of them leave no
// TIME_WAIT entries behind.
void closeAbruptly(int fd) {
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

class HostileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.process().Stdout(); }
  int port() { return server_.port(); }
  void expectServing() {
    EXPECT_TRUE(alive(server_.process()));
    EXPECT_EQ(200, Fetch(port(), "GET", "/ping").status);
    EXPECT_EQ("", server_.process().Stderr());
  }
  test::TestServer server_;
};

TEST_F(HostileTest, FieldsOfAnyLengthWithinTheHeadLimitAreServed) {
  struct Case {
    const char* what;
    std::string field;
    const char* want;
  };
  const std::string value_of = "X-A: ";
  const Case kCases[] = {
      {"value of 65,533", value_of + std::string(65533, 'a'), "HTTP/1.1 200 "},
      {"value of 65,534", value_of + std::string(65534, 'a'), "HTTP/1.1 200 "},
      {"value of 200,000", value_of + std::string(200000, 'a'), "HTTP/1.1 200 "},
      {"value just inside the limit",
       value_of + std::string((1 << 20) - 200, 'a'), "HTTP/1.1 200 "},
      {"name of 65,534", std::string(65534, 'n') + ": v", "HTTP/1.1 200 "},
      {"value past the limit", value_of + std::string((1 << 20) + 10, 'a'),
       "HTTP/1.1 431 "},
  };
  for (const Case& c : kCases) {
    const std::string raw = RawExchange(
        port(), "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                    c.field + "\r\n\r\n");
    EXPECT_EQ(0u, raw.find(c.want)) << c.what << ": " << raw.substr(0, 60);
    EXPECT_TRUE(alive(server_.process())) << c.what;
  }
  expectServing();
}

// A request whose body two readers could frame differently is refused, and
// what follows it is never read as a request: behind a proxy that frames
// it the other way, that request would come from the proxy's address.
TEST_F(HostileTest, FramingThatCouldHideARequestIsRefused) {
  const std::string hidden = "GET /username/status HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
  };
  const Case kCases[] = {
      {"unknown final coding",
       "POST /timezone HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n"},
      {"chunked, then identity",
       "POST /timezone HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, "
       "identity\r\n"},
      {"identity", "POST /timezone HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"},
      {"foo", "POST /timezone HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: foo\r\n"},
      {"chunked, then Content-Length",
       "POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 44\r\n"},
      {"Content-Length, then identity",
       "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
       "Transfer-Encoding: identity\r\n"},
      {"coding in HTTP/1.0",
       "POST /ping HTTP/1.0\r\nTransfer-Encoding: chunked\r\n"},
      {"HTTP/1.1 without Host", "POST /ping HTTP/1.1\r\nContent-Length: 0\r\n"},
      {"two Host lines",
       "POST /ping HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 0\r\n"},
  };
  for (const Case& c : kCases) {
    const std::string raw = RawExchange(port(), c.head + "\r\n" + hidden);
    EXPECT_EQ(0u, raw.find("HTTP/1.1 400 Bad Request\r\n")) << c.what << raw;
    EXPECT_EQ(1u, test::CountOf(raw, "HTTP/1.")) << c.what << ": " << raw;
    EXPECT_NE(std::string::npos, raw.find("Connection: close\r\n")) << c.what;
  }
  // HTTP/1.0 needs no Host.
  EXPECT_EQ(0u, RawExchange(port(), "GET /ping HTTP/1.0\r\n\r\n")
                    .find("HTTP/1.0 200 OK\r\n"));
  expectServing();
}

TEST_F(HostileTest, ReplyGoesOutBeforeABodyNobodyReads) {
  // Content-Length within 1 MiB: the reply comes at once, the body is read
  // and dropped afterwards, and the connection goes on.
  const std::string within = std::to_string(1000000);
  int fd = test::ConnectSocket(port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::SendAll(fd, "PUT /messages HTTP/1.1\r\nHost: x\r\n"
                                "Content-Length: " + within + "\r\n\r\n{\"mes"));
  std::string reply = test::ReadReply(fd, 5000);
  EXPECT_EQ(0u, reply.find("HTTP/1.1 401 Unauthorized\r\n")) << reply;
  EXPECT_EQ(std::string::npos, reply.find("Connection: close"));
  ASSERT_TRUE(test::SendAll(fd, std::string(1000000 - 5, ' ')));
  ASSERT_TRUE(test::SendAll(fd, "GET /messages/length HTTP/1.1\r\nHost: x\r\n\r\n"));
  reply = test::ReadReply(fd, 5000);
  EXPECT_NE(std::string::npos, reply.find("{\"length\":0}")) << reply;
  ::close(fd);

  // A chunk that claims 2^64 - 1 bytes, and a Content-Length past 1 MiB:
  // the reply comes at once and the connection ends after it.
  for (const std::string& head :
       {std::string("Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc"),
        std::string("Content-Length: 2000000\r\n\r\n{\"message\":")}) {
    fd = test::ConnectSocket(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, "PUT /messages HTTP/1.1\r\nHost: x\r\n" + head));
    reply = test::ReadReply(fd, 5000);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 401 Unauthorized\r\n")) << head << reply;
    EXPECT_NE(std::string::npos, reply.find("not registered")) << head;
    EXPECT_TRUE(test::ClosedWithin(fd, 10000)) << head;
    ::close(fd);
  }
  expectServing();
}

TEST_F(HostileTest, ACompleteBodyValueIsActedOnBeforeTheBodyEnds) {
  ASSERT_EQ(200, Fetch(port(), "PUT", "/username", "{\"username\":\"kay\"}")
                     .status);
  const std::string value = "{\"message\":\"early\"}";
  const std::string padding(1000, ' ');
  int fd = test::ConnectSocket(port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::SendAll(
      fd, "PUT /messages HTTP/1.1\r\nHost: x\r\nContent-Length: " +
              std::to_string(value.size() + padding.size()) + "\r\n\r\n" +
              value));
  const std::string reply = test::ReadReply(fd, 5000);
  EXPECT_NE(std::string::npos, reply.find("\"status\":\"Message received\""))
      << reply;
  EXPECT_EQ("early\n", test::QueryDatabase(server_.db_path(),
                                           "SELECT content FROM messages"));
  ASSERT_TRUE(test::SendAll(fd, padding + "GET /messages/length HTTP/1.1\r\n"
                                          "Host: x\r\n\r\n"));
  EXPECT_NE(std::string::npos,
            test::ReadReply(fd, 5000).find("{\"length\":1}"));
  ::close(fd);
}

TEST_F(HostileTest, HeadNamesTheLengthGetWouldGet) {
  for (const char* target : {"/", "//users", "/a/../ping", "/ping", "/nowhere"}) {
    for (const bool gzip : {false, true}) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (gzip) headers.emplace_back("Accept-Encoding", "gzip");
      HttpReply get = Fetch(port(), "GET", target, "", headers);
      HttpReply head = Fetch(port(), "HEAD", target, "", headers);
      ASSERT_TRUE(get.ok && head.ok) << target;
      EXPECT_EQ(get.status, head.status) << target;
      EXPECT_EQ(std::to_string(get.body.size()),
                head.header.Get("Content-Length"))
          << target << (gzip ? " gzip" : "");
    }
  }
  // A 405 exists only for HEAD: it names no length.
  HttpReply refused = Fetch(port(), "HEAD", "/messages");
  EXPECT_EQ(405, refused.status);
  EXPECT_FALSE(refused.header.Has("Content-Length"));
}

#ifndef PARLEY_TEST_SANITIZED
// Sends `head`, `size` bytes of 'a' and `tail`, while reading whatever the
// server sends. Returns what was received by the time the server closed
// the connection, or everything was sent and a whole head came back.
std::string streamBody(int fd, const std::string& head, std::size_t size,
                       const std::string& tail) {
  const std::size_t total = head.size() + size + tail.size();
  const std::string block(1 << 20, 'a');
  // The bytes from `at` on, as far as one piece reaches.
  auto piece = [&](std::size_t at) -> std::string_view {
    if (at < head.size()) return std::string_view(head).substr(at);
    at -= head.size();
    if (at < size) return std::string_view(block).substr(0, std::min(block.size(), size - at));
    return std::string_view(tail).substr(at - size);
  };
  std::string received;
  std::size_t sent = 0;
  bool write_open = true;
  char buf[65536];
  for (;;) {
    const bool sending = write_open && sent < total;
    if (!sending && received.find("\r\n\r\n") != std::string::npos) break;
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    if (sending && (p.revents & POLLOUT)) {
      const std::string_view next = piece(sent);
      const ssize_t n =
          ::send(fd, next.data(), next.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        write_open = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  return received;
}

TEST_F(HostileTest, AnAllocationThatFailsEndsOnlyItsRequest) {
  ASSERT_EQ(200, Fetch(port(), "PUT", "/username", "{\"username\":\"kay\"}")
                     .status);
  const pid_t pid = server_.process().pid();
  // Room for the server as it is and some 300 MB more, far less than the
  // post needs.
  const long size_kib = test::ProcStatusValue(pid, "VmSize");
  ASSERT_GT(size_kib, 0);
  rlimit limit{static_cast<rlim_t>(size_kib + 300 * 1024) * 1024,
               RLIM_INFINITY};
  ASSERT_EQ(0, prlimit(pid, RLIMIT_AS, &limit, nullptr));

  constexpr std::size_t kPost = 900u << 20;
  const std::string open = "{\"message\":\"";
  const std::string close = "\"}";
  int fd = test::ConnectSocket(port());
  ASSERT_GE(fd, 0);
  const std::string received = streamBody(
      fd,
      "PUT /messages HTTP/1.1\r\nHost: x\r\nContent-Length: " +
          std::to_string(open.size() + kPost + close.size()) + "\r\n\r\n" + open,
      kPost, close);
  closeAbruptly(fd);
  // Refused alone: a 500, or a closed connection without a reply.
  EXPECT_TRUE(received.empty() ||
              received.find("HTTP/1.1 500 ") == 0)
      << received.substr(0, 80);
  std::printf("[ figures  ] 900 MB post under a %ld MB address-space limit: %s\n",
              static_cast<long>(limit.rlim_cur >> 20),
              received.empty() ? "connection closed"
                               : received.substr(0, received.find('\r')).c_str());
  EXPECT_TRUE(alive(server_.process()));
  EXPECT_EQ("{\"length\":0}\n",
            Fetch(port(), "GET", "/messages/length").body);
  EXPECT_EQ(200, Fetch(port(), "PUT", "/messages", "{\"message\":\"small\"}")
                     .status);
  limit = {RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(0, prlimit(pid, RLIMIT_AS, &limit, nullptr));
  expectServing();
}
#endif

// Sets this process's soft descriptor limit; returns the limits before.
rlimit setOwnSoftDescriptorLimit(rlim_t soft) {
  rlimit before;
  getrlimit(RLIMIT_NOFILE, &before);
  rlimit now{std::min(soft, before.rlim_max), before.rlim_max};
  setrlimit(RLIMIT_NOFILE, &now);
  return before;
}

#ifdef PARLEY_TEST_SANITIZED
constexpr int kIdleConnections = 1000;
#else
constexpr int kIdleConnections = 20000;
#endif

TEST(HostileDescriptorsTest, ManyIdleConnectionsLeaveRoomForOthers) {
  // The server starts with the soft limit that many systems give a
  // process, under a higher hard limit.
  const rlimit own = setOwnSoftDescriptorLimit(1024);
  test::TestServer server;
  setOwnSoftDescriptorLimit(own.rlim_max);
  ASSERT_TRUE(server.ok());
  const pid_t pid = server.process().pid();
  rlimit taken;
  ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, nullptr, &taken));
  EXPECT_EQ(own.rlim_max, taken.rlim_cur);
  EXPECT_EQ(own.rlim_max, taken.rlim_max);
  // As many as both sides' hard limit leaves room for, up to 20,000.
  const int count = static_cast<int>(std::min<rlim_t>(
      kIdleConnections, std::min(own.rlim_max, taken.rlim_max) - 100));
  std::vector<int> idle;
  idle.reserve(count);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // A hundred source addresses, so that none of them runs out of ports
    // or reaches the cap of connections per address.
    const int fd = test::ConnectSocket(
        server.port(), "127.0.3." + std::to_string(1 + i % 100));
    if (fd < 0) break;
    idle.push_back(fd);
    // Let the accepting side keep up with the listen queue.
    if (i % 1000 == 999) {
      while (test::ProcStatusValue(pid, "Threads") < i / 2 &&
             Clock::now() - start < std::chrono::seconds(120)) {
        usleep(10000);
      }
    }
  }
  ASSERT_EQ(count, static_cast<int>(idle.size()));
  // Every idle connection has its thread: all of them were accepted.
  while (test::ProcStatusValue(pid, "Threads") < count &&
         Clock::now() - start < std::chrono::seconds(120)) {
    usleep(10000);
  }
  const long threads = test::ProcStatusValue(pid, "Threads");
  EXPECT_GE(threads, count);

  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const Clock::time_point t = Clock::now();
    HttpReply r = Fetch(server.port(), "GET", "/ping", "", {}, "127.0.0.9");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t)
                     .count());
    ASSERT_EQ(200, r.status) << i;
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "[ figures  ] %d idle connections (server started with a soft limit "
      "of 1024 under %ld; %ld threads; accepted in %.1f s): a new client's "
      "GET /ping p50 %.2f ms, p99 %.2f ms\n",
      count, static_cast<long>(own.rlim_max), threads,
      std::chrono::duration<double>(Clock::now() - start).count(),
      ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
  for (int fd : idle) closeAbruptly(fd);
  EXPECT_TRUE(alive(server.process()));
}

TEST(HostileDescriptorsTest, AcceptingResumesWhenDescriptorsComeBack) {
  test::TestServer server;
  ASSERT_TRUE(server.ok());
  const pid_t pid = server.process().pid();
  ASSERT_EQ(200, Fetch(server.port(), "GET", "/ping").status);
  rlimit before;
  ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, nullptr, &before));
  rlimit limit{static_cast<rlim_t>(test::OpenFdCount(pid) + 20),
               before.rlim_max};
  ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, &limit, nullptr));
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    const int fd = test::ConnectSocket(server.port(), "127.0.3.9");
    if (fd >= 0) idle.push_back(fd);
  }
  // The server has no descriptor left for this client: no answer.
  EXPECT_EQ("", RawExchange(server.port(),
                            "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n",
                            "127.0.0.1", 1000));
  for (int fd : idle) closeAbruptly(fd);
  EXPECT_EQ(200, Fetch(server.port(), "GET", "/ping").status);
  ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, &before, nullptr));
  EXPECT_TRUE(alive(server.process()));
}

}  // namespace
}  // namespace parley
