/*
 * Sends service notifications to a real Unix datagram socket and checks what arrives. Listener
 * plays the service manager: it binds a name, and Receive hands back one datagram at a time. The
 * tests cover sending to a given name, finding the name in NOTIFY_SOCKET, and the error texts for
 * names that cannot be reached. A Listener must be bound before the send, since a datagram to a
 * name without a socket fails.
 */
#include "util/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testutil/temp_dir.h"

namespace parley {
namespace {

// A datagram socket the test binds, at a path or (name starting with '@')
// at an abstract name, as a service manager listens.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    // A path counts its terminating NUL, which the memset supplied; an abstract name has none and
    // its length marks its end. So "/tmp/n" adds 6 + 1 bytes to the offset and "@abc" adds 4, its
    // '@' having become the leading NUL.
    socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++length;
    }
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
    // Without a time limit a lost datagram would leave recv waiting for good instead of failing
    // the test.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() { close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, "" after 5 s without one.
  std::string Receive() {
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

std::string abstractName() {
  // Abstract names are not files and so get no privacy from a TempDir; the process id keeps test
  // processes running at once apart.
  return "@parley-notify-test-" + std::to_string(getpid());
}

TEST(ServiceNotifyTest, TheStateArrivesAsOneDatagramAtAPathOrAnAbstractName) {
  test::TempDir dir;
  for (const std::string& name : {dir.File("notify"), abstractName()}) {
    Listener listener(name);
    ASSERT_TRUE(listener.bound()) << name;
    std::string error;
    EXPECT_TRUE(SendServiceNotify(name, "READY=1", &error)) << name << error;
    EXPECT_EQ("READY=1", listener.Receive()) << name;
    // Two assignments separated by a newline must come as one datagram, since a single Receive
    // returns both.
    EXPECT_TRUE(SendServiceNotify(name, "STATUS=serving\nREADY=1", &error));
    EXPECT_EQ("STATUS=serving\nREADY=1", listener.Receive()) << name;
  }
}

TEST(ServiceNotifyTest, NotifyServiceManagerSendsToNotifySocket) {
  const std::string name = abstractName() + "-env";
  Listener listener(name);
  ASSERT_TRUE(listener.bound());
  setenv("NOTIFY_SOCKET", name.c_str(), 1);
  EXPECT_TRUE(NotifyServiceManager("READY=1"));
  EXPECT_EQ("READY=1", listener.Receive());
  // An empty variable must give the same answer as an unset one, which is tried next.
  setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
}

TEST(ServiceNotifyTest, NamesThatCannotBeSentToFail) {
  test::TempDir dir;
  // The first three names are refused by their form. The last two are well formed but have no
  // listener: a missing path gives ENOENT, an unbound abstract name ECONNREFUSED.
  const struct {
    std::string name;
    const char* error_start;
  } kCases[] = {
      {"", "not a socket path"},
      {"relative/notify", "not a socket path"},
      {"/" + std::string(200, 'x'), "socket name too long"},
      {dir.File("nobody-listens"), "sendto: no such file or directory"},
      {abstractName() + "-nobody", "sendto: connection refused"},
  };
  for (const auto& c : kCases) {
    std::string error;
    EXPECT_FALSE(SendServiceNotify(c.name, "READY=1", &error)) << c.name;
    // A find result of 0 means that the message starts with the expected text; whatever follows is
    // left open.
    EXPECT_EQ(0u, error.find(c.error_start)) << c.name << ": " << error;
  }
}

}  // namespace
}  // namespace parley
