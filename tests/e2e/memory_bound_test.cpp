// Memory of the real binary under readers that do not read and bursts of
// connections: slow readers of one large page share one copy of it, the
// memory of a burst goes back to the system once it ends, and the optional
// limit on a message's length refuses longer ones. The RSS figures are
// printed; their bounds are checked in builds without sanitizers, whose
// allocator keeps freed memory in quarantine.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "testutil/server_process.h"

namespace parley {
namespace {

using test::Fetch;
using test::HttpReply;

using Clock = std::chrono::steady_clock;

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

long rssKiB(pid_t pid) { return test::ProcStatusValue(pid, "VmRSS"); }

// Closes a client socket with a reset: no TIME_WAIT entries behind.
void closeAbruptly(int fd) {
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// Reads from `fd` until `text` holds `prefix` or more bytes; false when the
// connection ends first or a minute passes without a byte.
bool readAtLeast(int fd, std::size_t prefix, std::string* text) {
  char buf[4096];
  while (text->size() < prefix) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    text->append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// The length of the body a reply head in `text` announces, once the head
// is whole; the head's own length in *head_size. -1 when not yet whole.
long announcedBody(const std::string& text, std::size_t* head_size) {
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return -1;
  *head_size = end + 4;
  const std::size_t at = text.find("Content-Length: ");
  if (at == std::string::npos || at > end) return -1;
  return std::stol(text.substr(at + 16));
}

// The body of the one reply on `fd`, of which `text` already holds the
// first bytes; "" when it cannot be read whole.
std::string readRestOfReply(int fd, std::string text) {
  std::size_t head = 0;
  long body = -1;
  while ((body = announcedBody(text, &head)) < 0) {
    if (!readAtLeast(fd, text.size() + 1, &text)) return "";
  }
  if (!readAtLeast(fd, head + static_cast<std::size_t>(body), &text)) return "";
  return text.substr(head);
}

// Waits until the file at `path` was last changed three seconds ago or
// longer: the server keeps what it makes of a template only once the file
// has settled for two (a wait that no speed of the machine shortens).
void waitUntilSettled(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  const auto changed =
      std::chrono::system_clock::from_time_t(std::max(st.st_mtime, st.st_ctime)) +
      std::chrono::seconds(1);  // the next whole second, at the latest
  std::this_thread::sleep_until(changed + std::chrono::seconds(3));
}

TEST(MemoryBoundTest, SlowReadersOfALargePageShareOneCopyOfIt) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  const pid_t pid = s.process().pid();
  const std::string poster = "127.0.0.2";
  ASSERT_EQ(200, Fetch(s.port(), "PUT", "/username", "{\"username\":\"big\"}",
                       {}, poster)
                     .status);
  // Every '<' is escaped to "&lt;": the page is four times the message.
  constexpr std::size_t kMessage = std::size_t{16} << 20;
  const long page_kib = static_cast<long>(4 * kMessage >> 10);
  ASSERT_EQ(200, Fetch(s.port(), "PUT", "/messages",
                       "{\"message\":\"" + std::string(kMessage, '<') + "\"}",
                       {}, poster)
                     .status);
  // One reader first, read whole, so that the measured ones meet no code
  // for the first time.
  const std::size_t page_size = Fetch(s.port(), "GET", "/messages").body.size();
  ASSERT_GT(page_size, 4 * kMessage);
  waitUntilSettled(s.dir().File("messages.html"));

  const long base = rssKiB(pid);
  // One after another, each once the last has its first bytes: none finds
  // the page of another being made, only one being sent.
  constexpr int kReaders = 10;
  std::vector<int> readers;
  std::vector<std::string> received(kReaders);
  for (int i = 0; i < kReaders; ++i) {
    const int fd = test::ConnectSocket(
        s.port(), "127.0.0." + std::to_string(10 + i), 4096);
    ASSERT_GE(fd, 0);
    readers.push_back(fd);
    ASSERT_TRUE(test::SendAll(fd, "GET /messages HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(readAtLeast(fd, 1, &received[i])) << "reader " << i;
  }
  const long growth = rssKiB(pid) - base;
  std::printf(
      "[ figures  ] %zu MiB message of '<', page %.1f MiB: RSS +%.1f MiB "
      "with %d readers that do not read (%.2f pages)\n",
      kMessage >> 20, mib(page_kib), mib(growth), kReaders,
      static_cast<double>(growth) / static_cast<double>(page_kib));
#ifndef PARLEY_TEST_SANITIZED
  // One copy sent to all, and what the post left behind; ten copies
  // before the page was shared.
  EXPECT_LT(growth, 3 * page_kib);
#endif
  // Every reader still gets the whole page.
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(page_size, readRestOfReply(readers[i], received[i]).size())
        << "reader " << i;
    closeAbruptly(readers[i]);
  }
  EXPECT_EQ("", s.process().Stderr());
}

// A head of `fields` fields of `value_size` bytes each that asks to post a
// small message after "100 Continue".
std::string paddedPostHead(int fields, std::size_t value_size) {
  std::string head =
      "PUT /messages HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: 18\r\n";
  const std::string value(value_size, 'v');
  for (int i = 0; i < fields; ++i) {
    head += "X-Pad-" + std::to_string(i) + ": " + value + "\r\n";
  }
  return head + "\r\n";
}

TEST(MemoryBoundTest, TheMemoryOfABurstGoesBackToTheSystemAfterIt) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  const pid_t pid = s.process().pid();
  const std::string poster = "127.0.0.2";
  ASSERT_EQ(200, Fetch(s.port(), "PUT", "/username", "{\"username\":\"ann\"}",
                       {}, poster)
                     .status);
  // Each connection of a burst holds its parsed head (about 800 KB) while
  // its handler waits for the body, which it asked for with "100 Continue".
  // A few connections to a heap leave the most behind in the heaps' ends;
  // many, the most inside them.
  // The sanitizers' allocator keeps what was freed in quarantine: there
  // the burst is made and its figures printed, without waiting for them.
#ifdef PARLEY_TEST_SANITIZED
  const int kBursts[] = {100};
  constexpr auto kDeadline = std::chrono::seconds(0);
#else
  const int kBursts[] = {200, 1000};
  constexpr auto kDeadline = std::chrono::seconds(60);
#endif
  rlimit files{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  ASSERT_GE(files.rlim_cur, rlim_t{1100}) << "too few descriptors";
  // The burst's addresses, registered: the server asks for a post's body
  // only from a user.
  for (int a = 0; a < 5; ++a) {
    ASSERT_EQ(200, Fetch(s.port(), "PUT", "/username",
                         "{\"username\":\"burst" + std::to_string(a) + "\"}", {},
                         "127.0.0." + std::to_string(20 + a))
                       .status);
  }
  const std::string head = paddedPostHead(100, 8000);
  const std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  const auto burst = [&](int connections) {
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
      // At most 200 from one address, below the cap on connections per
      // address.
      const int fd = test::ConnectSocket(
          s.port(), "127.0.0." + std::to_string(20 + i / 200));
      EXPECT_GE(fd, 0);
      if (fd < 0) break;
      fds.push_back(fd);
      EXPECT_TRUE(test::SendAll(fd, head));
    }
    for (int fd : fds) {
      std::string got;
      EXPECT_TRUE(readAtLeast(fd, kContinue.size(), &got));
      EXPECT_EQ(kContinue, got.substr(0, kContinue.size()));
    }
    const long held = rssKiB(pid);
    for (int fd : fds) closeAbruptly(fd);
    return held;
  };
  burst(2);  // the code of a burst met once, before the start is read
  ASSERT_EQ(200, Fetch(s.port(), "GET", "/ping").status);

  const long start = rssKiB(pid);
  for (int connections : kBursts) {
    const long held = burst(connections);
    // The burst's threads end when their handlers see the closed sockets.
    constexpr long kBound = 64 * 1024;
    const auto began = Clock::now();
    long after = rssKiB(pid);
    while (after > start + kBound &&
           Clock::now() - began < kDeadline) {
      ::usleep(200 * 1000);
      after = rssKiB(pid);
    }
    std::printf(
        "[ figures  ] burst of %d connections holding %.0f KB heads: RSS "
        "%.1f MiB at the start, %.1f MiB during it, %.1f MiB %.1f s after "
        "it\n",
        connections, static_cast<double>(head.size()) / 1e3, mib(start),
        mib(held), mib(after),
        static_cast<double>(test::MsSince(began)) / 1000.0);
#ifndef PARLEY_TEST_SANITIZED
    EXPECT_LE(after, start + kBound) << connections << " connections";
#endif
  }
  EXPECT_EQ(200, Fetch(s.port(), "GET", "/ping").status);
  EXPECT_EQ("", s.process().Stderr());
}

TEST(MemoryBoundTest, MessageMaxLengthRefusesLongerMessagesWith413) {
  struct Case {
    const char* limit;    // options.messageMaxLength, "" for none
    std::string message;  // the JSON text of the member
    int status;
    const char* error;    // the reply's error text, when refused
  };
  const std::string long_text(70000, 'x');
  const Case kCases[] = {
      {"", long_text, 200, ""},
      {"0", long_text, 200, ""},
      {"-1", long_text, 200, ""},
      // Bytes of the decoded text: each "é" is two.
      {"8", "ééé12", 200, ""},
      {"8", "\\u00e9\\u00e9\\u00e912", 200, ""},
      {"8", "ééé123", 413, "Message too long (9 out of 8 bytes maximum)"},
      {"8", long_text, 413, "Message too long (70000 out of 8 bytes maximum)"},
  };
  for (const Case& c : kCases) {
    std::string options = "\"nameMaxLength\": 20";
    if (*c.limit != '\0') options += std::string(", \"messageMaxLength\": ") + c.limit;
    test::TestServer s(options);
    ASSERT_TRUE(s.ok());
    const std::string what = std::string("limit ") + c.limit + ", " +
                             std::to_string(c.message.size()) + " bytes";
    const std::string poster = "127.0.0.2";
    ASSERT_EQ(200, Fetch(s.port(), "PUT", "/username",
                         "{\"username\":\"ann\"}", {}, poster)
                       .status);
    HttpReply r = Fetch(s.port(), "PUT", "/messages",
                        "{\"message\":\"" + c.message + "\"}", {}, poster);
    EXPECT_EQ(c.status, r.status) << what;
    if (c.status == 200) {
      EXPECT_EQ("{\"from\":\"ann\",\"status\":\"Message received\"}\n", r.body)
          << what;
    } else {
      EXPECT_EQ(std::string("{\"error\": \"") + c.error + "\"}\n", r.body)
          << what;
    }
    EXPECT_EQ(c.status == 200 ? "{\"length\":1}\n" : "{\"length\":0}\n",
              Fetch(s.port(), "GET", "/messages/length").body)
        << what;
    EXPECT_EQ("", s.process().Stderr());
  }
}

}  // namespace
}  // namespace parley
