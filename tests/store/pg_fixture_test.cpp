// scripts/postgres.sh beside another PostgreSQL on the same machine: the
// test servers come up whatever port, socket or environment the other one
// holds, and leave it alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "testutil/pg_test_server.h"

namespace parley {
namespace {

using test::PgSide;
using test::PgTestServer;
using test::ReportPostgresSkipped;

// A file that cannot be opened reads as "", the same as an empty one. Trailing newlines are
// dropped so that a file holding "5433\n" compares equal to the text of a port.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string script() {
  return std::string(PARLEY_SOURCE_DIR) + "/scripts/postgres.sh";
}

// Runs `env <environment> scripts/postgres.sh <args>`; its exit status.
int runScript(const std::string& environment, const std::string& args) {
  // The environment is left unquoted so that the shell splits it into separate assignments; a
  // value with a space in it would break apart. Callers quote the directory inside `args`
  // themselves.
  const std::string command = "env " + environment + " '" + script() + "' " +
                              args + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // std::system gives a wait status, not an exit code. The -1 for an abnormal end cannot be
  // mistaken for a real exit status, which is 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh directory the server's user can reach.
std::string freshDir(const char* name) {
  std::string pattern = std::string("/tmp/parley_pg_") + name + "_XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, hence the writable string.
  if (mkdtemp(pattern.data()) == nullptr) return "";
  // mkdtemp creates the directory with mode 0700, which would shut out a server running as another
  // user.
  chmod(pattern.c_str(), 0755);
  return pattern;
}

// A TCP socket bound to a port of 127.0.0.1 and not listening: invisible to
// a look at the listening sockets, yet a server's bind to the port fails.
struct BoundSocket {
  int fd = -1;
  int port = 0;
  BoundSocket() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname tells
    // which. On failure `port` stays 0, which the test asserts against.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~BoundSocket() { close(fd); }
};

TEST(PgFixtureTest, ComesUpBesideAnotherPostgresAndLeavesItAlone) {
  const std::string foreign_dir = freshDir("foreign");
  ASSERT_FALSE(foreign_dir.empty());
  std::string reason;
  std::unique_ptr<PgTestServer> foreign = PgTestServer::Start(foreign_dir, &reason);
  if (foreign == nullptr) {
    ReportPostgresSkipped(reason);
    GTEST_SKIP() << reason;
  }
  const int foreign_pid = foreign->Pid();
  ASSERT_GT(foreign_pid, 0);
  BoundSocket bound;
  ASSERT_GT(bound.port, 0);

  struct Case {
    const char* what;
    std::string environment;  // for the script
    // Called with the final directory before the script starts; null when the case needs nothing
    // there.
    std::function<void(const std::string& dir)> prepare;
    bool long_path = false;
  };
  const Case kCases[] = {
      {"the first port tried is another server's",
       "PARLEY_PG_PORT=" + std::to_string(foreign->Port()), nullptr},
      {"the first port tried is held by a socket that does not listen",
       "PARLEY_PG_PORT=" + std::to_string(bound.port), nullptr},
      {"libpq's variables are set for another server",
       "PGHOST=/nonexistent PGPORT=1 PGSERVICE=nosuch PGDATABASE=nosuch "
       "PGOPTIONS=-cdefault_transaction_read_only=on "
       "PGTARGETSESSIONATTRS=standby PGGSSENCMODE=require",
       nullptr},
      {"a stale pid file names the other server's postmaster", "",
       [foreign_pid](const std::string& dir) {
         std::filesystem::create_directories(dir + "/data");
         // The pid belongs to a live process, but the data directory on the second line is this
         // case's own.
         std::ofstream(dir + "/data/postmaster.pid")
             << foreign_pid << "\n" << dir << "/data\n";
       }},
      {"the directory's path is too long for a socket in it", "", nullptr,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string dir = freshDir("fixture");
    ASSERT_FALSE(dir.empty());
    const std::string top = dir;
    // The fresh directory's 29 characters, a slash and 90 more make 120, beyond the roughly 108
    // bytes a Unix socket address can hold. `top` keeps the short parent for the clean-up.
    if (c.long_path) dir += "/" + std::string(90, 'd');
    if (c.prepare) c.prepare(dir);
    EXPECT_EQ(0, runScript(c.environment, "start '" + dir + "' --fast"));
    const std::string url = readFile(dir + "/url");
    EXPECT_NE("", url);
    if (!url.empty()) {
      PgSide side(url);
      EXPECT_EQ("", side.TryExec("CREATE TABLE t (n integer); DROP TABLE t"));
      EXPECT_NE(std::to_string(foreign->Port()), readFile(dir + "/port"));
    }
    // Read before the stop, as the name is needed afterwards to check that the directory is gone.
    const std::string socket_dir = readFile(dir + "/socket_dir");
    EXPECT_EQ(0, runScript("", "stop '" + dir + "'"));
    if (c.long_path) {
      // Without this check an empty name would pass the next one, since no file exists at "".
      EXPECT_NE("", socket_dir);
      EXPECT_FALSE(std::filesystem::exists(socket_dir)) << socket_dir;
    }
    // The other server is untouched.
    EXPECT_EQ(0, kill(foreign_pid, 0));
    PgSide other(foreign->url());
    EXPECT_EQ("1", other.One("SELECT 1"));
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of the test.
    std::filesystem::remove_all(top, ec);
  }
}

}  // namespace
}  // namespace parley
