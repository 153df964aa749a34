// What an operator meets of the real binary beside serving: --version,
// --help and --check-config, the line of a page file that cannot be read,
// "READY=1" to the service manager once the server listens, and the
// readiness check GET /ready, also while another process holds the
// database under an exclusive lock.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil/server_process.h"

namespace parley {
namespace {

using test::Fetch;
using test::RunBinary;
using test::TempDir;
using test::WriteFile;

TEST(OperatorTest, VersionAndHelp) {
  std::string dir = std::filesystem::path(PARLEY_BINARY).parent_path();
  test::RunResult version = RunBinary({"./parley", "--version"}, dir);
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(0u, version.out.find("parley ")) << version.out;
  EXPECT_EQ(1u, test::CountOf(version.out, "\n")) << version.out;
  test::RunResult help = RunBinary({"./parley", "--help"}, dir);
  EXPECT_EQ(0, help.status);
  EXPECT_EQ(0u, help.out.find("Usage: ./parley <config.json>\n")) << help.out;
  for (const char* option : {"--check-config", "--backup", "--version"}) {
    EXPECT_NE(std::string::npos, help.out.find(option)) << option;
  }
  // An option without its file prints the help and fails.
  test::RunResult bare = RunBinary({"./parley", "--check-config"}, dir);
  EXPECT_EQ(1, bare.status);
  EXPECT_EQ(help.out, bare.out);
  for (const test::RunResult& r : {version, help, bare}) EXPECT_EQ("", r.err);
}

// A directory with the four page files and a writable "data" directory.
void writePages(const TempDir& dir) {
  for (const char* f : {"index.html", "root.js", "root.css", "messages.html"}) {
    WriteFile(dir.File(f), "x\n");
  }
  std::filesystem::create_directory(dir.File("data"));
}

TEST(OperatorTest, CheckConfigPrintsOneLinePerProblem) {
  TempDir dir;
  writePages(dir);
  std::filesystem::create_directory(dir.File("page.d"));
  WriteFile(dir.File("data/file"), "");
  const std::string pages =
      R"("indexHtmlPath": "index.html", "indexJsPath": "root.js",
         "indexCssPath": "root.css", "messagesHtmlPath": "messages.html")";
  struct Case {
    const char* what;
    std::string config;  // written to c.json; "" for no file
    int status;
    std::vector<std::string> lines;  // "D" stands for the directory
  };
  const std::vector<Case> kCases = {
      {"all good",
       R"({"paths": {"databasePath": "data/chat.db", )" + pages + "}}",
       0,
       {"c.json: ok"}},
      {"no file", "", 1, {"open c.json: no such file or directory"}},
      {"syntax", "{", 1, {"c.json: unexpected end of JSON input"}},
      {"type", R"({"server": {"port": "80"}})", 1, {}},
      {"bad port, lock wait and missing directory",
       R"({"server": {"port": 70000}, "options": {"lockWaitMilliseconds": 0},)"
       R"( "paths": {"databasePath": "none/chat.db", )" + pages + "}}",
       1,
       {"server.port 70000 is not a port (0 to 65535)",
        "options.lockWaitMilliseconds 0 is not 1 to 3600000 (the default 5000 "
        "is used)",
        "database directory D/none: no such file or directory"}},
      {"database under a file",
       R"({"paths": {"databasePath": "data/file/chat.db", )" + pages + "}}",
       1,
       {"database directory D/data/file: not a directory"}},
      {"database is a directory",
       R"({"paths": {"databasePath": "data", )" + pages + "}}",
       1,
       {"database file D/data is not a regular file"}},
      {"defaults: every page file is the working directory",
       "{}",
       1,
       {"database file D is not a regular file",
        "page D cannot be read: is a directory",
        "script D cannot be read: is a directory",
        "style sheet D cannot be read: is a directory",
        "message template D cannot be read: is a directory"}},
      {"missing page files",
       R"({"paths": {"databasePath": "data/chat.db", "indexHtmlPath": "page.d",
           "indexJsPath": "no.js", "indexCssPath": "root.css",
           "messagesHtmlPath": "messages.html"}})",
       1,
       {"page D/page.d cannot be read: is a directory",
        "script D/no.js cannot be read: no such file or directory"}},
      {"PostgreSQL that does not answer",
       R"({"paths": {"databaseUrl": "host=)" + dir.path() +
           R"( port=1 dbname=chat user=parley password=secret", )" + pages +
           "}}",
       1,
       {}},
  };
  for (const Case& c : kCases) {
    std::filesystem::remove(dir.File("c.json"));
    if (!c.config.empty()) WriteFile(dir.File("c.json"), c.config);
    test::RunResult r = RunBinary({PARLEY_BINARY, "--check-config", "c.json"},
                                  dir.path(), 20000);
    EXPECT_EQ(c.status, r.status) << c.what << ": " << r.out;
    EXPECT_EQ("", r.err) << c.what;
    if (c.lines.empty()) {
      EXPECT_EQ(1u, test::CountOf(r.out, "\n")) << c.what << ": " << r.out;
      continue;
    }
    std::string want;
    for (std::string line : c.lines) {
      for (std::size_t at; (at = line.find('D')) != std::string::npos &&
                           (at == 0 || line[at - 1] == ' ');) {
        line.replace(at, 1, dir.path());
      }
      want += line + "\n";
    }
    EXPECT_EQ(want, r.out) << c.what;
  }
  // The type error names the member; the PostgreSQL line masks the password.
  WriteFile(dir.File("c.json"), kCases[3].config);
  test::RunResult type =
      RunBinary({PARLEY_BINARY, "--check-config", "c.json"}, dir.path());
  EXPECT_NE(std::string::npos, type.out.find("server.port")) << type.out;
  WriteFile(dir.File("c.json"), kCases.back().config);
  test::RunResult pg =
      RunBinary({PARLEY_BINARY, "--check-config", "c.json"}, dir.path(), 20000);
  EXPECT_EQ(0u, pg.out.find("PostgreSQL ")) << pg.out;
  EXPECT_EQ(std::string::npos, pg.out.find("secret")) << pg.out;
}

// The server started on a configuration in `dir` whose page files are
// named by `pages` (a JSON fragment of the paths section).
class Started {
 public:
  Started(const TempDir& dir, const std::string& pages) {
    port_ = test::FreePort();
    WriteFile(dir.File("c.json"),
              R"({"server": {"ipAddress": "127.0.0.1", "port": )" +
                  std::to_string(port_) +
                  R"(}, "paths": {"databasePath": "data/chat.db", )" + pages +
                  R"(}, "options": {"nameMaxLength": 20}})");
    ok_ = process_.Start({PARLEY_BINARY, "c.json"}, dir.path()) &&
          process_.WaitForPort(port_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  test::ServerProcess& process() { return process_; }

 private:
  int port_ = 0;
  bool ok_ = false;
  test::ServerProcess process_;
};

TEST(OperatorTest, APageFileThatCannotBeReadIsReportedOnceAndServedEmpty) {
  TempDir dir;
  writePages(dir);
  Started s(dir, R"("indexHtmlPath": "gone.html", "indexJsPath": "root.js",
                   "indexCssPath": "root.css", "messagesHtmlPath": "messages.html")");
  ASSERT_TRUE(s.ok()) << s.process().Stdout();
  const std::string line =
      "Page file cannot be read, served empty: " + dir.File("gone.html") +
      ": no such file or directory\n";
  // The start-up lines are the usual ones.
  EXPECT_EQ(0u, test::CountOf(s.process().Stdout(), "Page file"));
  for (int i = 0; i < 3; ++i) {
    test::HttpReply r = Fetch(s.port(), "GET", "/");
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("", r.body);
  }
  EXPECT_EQ(200, Fetch(s.port(), "GET", "/root.js").status);
  EXPECT_EQ(1u, test::CountOf(s.process().Stdout(), line))
      << s.process().Stdout();
  EXPECT_EQ(1u, test::CountOf(s.process().Stdout(), "Page file"));
  // Once it is there it is served.
  WriteFile(dir.File("gone.html"), "back\n");
  EXPECT_EQ("back\n", Fetch(s.port(), "GET", "/").body);
}

// A datagram socket at an abstract name, as the service manager listens.
class NotifySocket {
 public:
  NotifySocket() : name_("@parley-operator-test-" + std::to_string(getpid())) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                  offsetof(sockaddr_un, sun_path) + name_.size()) == 0;
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { close(fd_); }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  std::string Receive() {
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(OperatorTest, TheServiceManagerIsToldReadyOnceTheServerListens) {
  TempDir dir;
  writePages(dir);
  NotifySocket notify;
  ASSERT_TRUE(notify.bound());
  const int port = test::FreePort();
  WriteFile(dir.File("c.json"),
            R"({"server": {"ipAddress": "127.0.0.1", "port": )" +
                std::to_string(port) + "}}");
  setenv("NOTIFY_SOCKET", notify.name().c_str(), 1);
  test::ServerProcess p;
  const bool started = p.Start({PARLEY_BINARY, "c.json"}, dir.path());
  unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(started);
  EXPECT_EQ("READY=1", notify.Receive());
  // The datagram came after listen: a connection is accepted at once.
  EXPECT_EQ(200, Fetch(port, "GET", "/ping").status);

  // A server that cannot listen says nothing and exits with 1 (on a file
  // of its own: one server per database file).
  WriteFile(dir.File("c2.json"),
            R"({"server": {"ipAddress": "127.0.0.1", "port": )" +
                std::to_string(port) + R"(}, "paths": {"databasePath": "c2.db"}})");
  setenv("NOTIFY_SOCKET", notify.name().c_str(), 1);
  test::RunResult taken = RunBinary({PARLEY_BINARY, "c2.json"}, dir.path());
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(1, taken.status);
  EXPECT_NE(std::string::npos, taken.out.find("address already in use"));
}

// Another process's exclusive lock on the database: no connection may read
// it (BEGIN EXCLUSIVE on a file in rollback-journal mode).
class HeldExclusiveLock {
 public:
  explicit HeldExclusiveLock(const std::string& db_path) {
    if (sqlite3_open(db_path.c_str(), &db_) != SQLITE_OK) return;
    held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) ==
            SQLITE_OK;
  }
  ~HeldExclusiveLock() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

TEST(OperatorTest, ReadyIs200WhileTheStoreReadsAnd503UnderAnExclusiveLock) {
  test::TestServer s;
  ASSERT_TRUE(s.ok()) << s.process().Stdout();
  test::HttpReply ready = Fetch(s.port(), "GET", "/ready", "", {}, "127.0.0.5");
  EXPECT_EQ(200, ready.status);
  EXPECT_EQ("ready\n", ready.body);
  EXPECT_EQ("no-store", ready.header.Get("Cache-Control"));
  // The checker is not present; /ping still is a sighting.
  EXPECT_EQ("{\"users\":[\"\"]}\n",
            Fetch(s.port(), "GET", "/users", "", {}, "127.0.0.6").body);
  EXPECT_EQ(200, Fetch(s.port(), "GET", "/ping", "", {}, "127.0.0.7").status);
  EXPECT_EQ("{\"users\":[\"\",\"\"]}\n",
            Fetch(s.port(), "GET", "/users", "", {}, "127.0.0.6").body);

  {
    HeldExclusiveLock lock(s.db_path());
    ASSERT_TRUE(lock.held());
    for (int i = 0; i < 3; ++i) {
      test::HttpReply r = Fetch(s.port(), "GET", "/ready", "", {}, "127.0.0.5");
      EXPECT_EQ(503, r.status) << i;
      EXPECT_EQ("not ready\n", r.body);
    }
    // /ping does not read the store.
    EXPECT_EQ(200, Fetch(s.port(), "GET", "/ping").status);
  }
  // Released: ready again once the read that waited has ended.
  int status = 0;
  for (int i = 0; i < 20 && status != 200; ++i) {
    status = Fetch(s.port(), "GET", "/ready", "", {}, "127.0.0.5").status;
  }
  EXPECT_EQ(200, status);
}

}  // namespace
}  // namespace parley
