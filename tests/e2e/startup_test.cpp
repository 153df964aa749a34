// Start-up of the real binary: command line, configuration file, standard
// output line by line, exit status, the database file it creates and the
// listener's failures.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testutil/server_process.h"

namespace parley {
namespace {

using test::RunBinary;
using test::TempDir;
using test::WriteFile;

// The server prints five resolved paths before anything else about the configuration. A path that
// is not set resolves to the working directory, so a file without paths gives `dir` five times.
std::string fivePaths(const std::string& dir) {
  std::string lines;
  for (int i = 0; i < 5; ++i) lines += dir + "\n";
  return lines;
}

// Runs SQL on a database file and returns the rows, one "a|b" line each.
std::string query(const std::string& db_path, const std::string& sql) {
  // Reads the file through its own SQLite connection, so it also works while the server is
  // stopped. SQL that does not compile returns SQLite's error text in place of rows, which makes
  // the failed comparison explain itself. A file that cannot be opened gives an empty string.
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(db_path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      // A statement without rows, such as an INSERT, does its work in the first step and returns
      // SQLITE_DONE, so the body is skipped and the result stays empty.
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          if (i > 0) out += "|";
          // The pointer is valid only until the next step or finalize, so the text is copied at
          // once; a null pointer stands for SQL NULL.
          const unsigned char* t = sqlite3_column_text(stmt, i);
          out += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        out += "\n";
      }
      // Must come before the close: sqlite3_close refuses with SQLITE_BUSY while a statement is
      // still open.
      sqlite3_finalize(stmt);
    } else {
      out = sqlite3_errmsg(db);
    }
  }
  sqlite3_close(db);
  return out;
}

TEST(StartupTest, NoArgumentPrintsUsageWithTheNameAsInvoked) {
  // Run from the binary's own directory so that the relative name resolves; the usage line must
  // repeat that name and not the full path.
  std::string dir = std::filesystem::path(PARLEY_BINARY).parent_path();
  test::RunResult r = RunBinary({"./parley"}, dir);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Usage: ./parley <config.json>\n", r.out);
  EXPECT_EQ("", r.err);
}

TEST(StartupTest, MissingFileIsAnOpenError) {
  TempDir dir;
  // The extra argument must change nothing. The output is compared whole, so no path lines may
  // come before an open error, unlike a parse error.
  test::RunResult r = RunBinary({PARLEY_BINARY, "no/such.json", "ignored"},
                                dir.path());
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Error opening config file:  open no/such.json: no such file or "
            "directory\n",
            r.out);
  EXPECT_EQ("", r.err);
}

TEST(StartupTest, UnreadableOrMalformedFilesPrintThePathsThenTheError) {
  TempDir dir;
  // A directory in place of the file is expected to end in the same error as an empty file, not in
  // an open error.
  std::filesystem::create_directory(dir.File("conf.d"));
  WriteFile(dir.File("two.json"), "{} {}");
  WriteFile(dir.File("empty.json"), "");
  struct Case {
    const char* file;
    const char* error;
  };
  // A null error means only the start of the output is checked, leaving the parser's wording for
  // trailing data open.
  const Case kCases[] = {
      {"conf.d", "unexpected end of JSON input"},
      {"empty.json", "unexpected end of JSON input"},
      {"two.json", nullptr},
  };
  for (const Case& c : kCases) {
    test::RunResult r = RunBinary({PARLEY_BINARY, c.file}, dir.path());
    EXPECT_EQ(1, r.status) << c.file;
    std::string head = fivePaths(dir.path()) + "Error parsing config file:  ";
    EXPECT_EQ(head, r.out.substr(0, head.size())) << c.file;
    if (c.error) {
      EXPECT_EQ(head + c.error + "\n", r.out) << c.file;
    }
    EXPECT_EQ("", r.err);
  }
}

TEST(StartupTest, TypeErrorKeepsTheDecodedPathsAndRejects) {
  TempDir dir;
  // The port has the wrong type, but the path after it must still be decoded. It is resolved
  // against the working directory and cleaned: from /tmp/a, "../x//y/" becomes /tmp/x/y. The other
  // four paths stay at the directory itself.
  WriteFile(dir.File("c.json"),
            R"({"server": {"port": "8080"}, "paths": {"indexHtmlPath": "../x//y/"}})");
  test::RunResult r = RunBinary({PARLEY_BINARY, "c.json"}, dir.path());
  EXPECT_EQ(1, r.status);
  std::string parent = std::filesystem::path(dir.path()).parent_path();
  std::string head = parent + "/x/y\n" + dir.path() + "\n" + dir.path() + "\n" +
                     dir.path() + "\n" + dir.path() + "\nError parsing config file:  ";
  EXPECT_EQ(head, r.out.substr(0, head.size())) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("server.port")) << r.out;
}

TEST(StartupTest, FirstStartCreatesTheSchemaAndLaterStartsKeepRows) {
  test::TestServer s;
  ASSERT_TRUE(s.ok()) << s.process().Stdout();
  // Compared as a whole, so the order of the five paths matters and any additional line fails the
  // test.
  std::string expected_out = s.dir().File("index.html") + "\n" +
                             s.dir().File("root.js") + "\n" +
                             s.dir().File("root.css") + "\n" +
                             s.dir().File("messages.html") + "\n" +
                             s.db_path() + "\nConfig loaded\nServer starting on "
                             "127.0.0.1:" + std::to_string(s.port()) + "\n";
  EXPECT_EQ(expected_out, s.process().Stdout());
  // SQLite keeps the text of a CREATE statement as it was written, so even the tabs and line
  // breaks are fixed here. The sqlite_sequence table comes from AUTOINCREMENT; the index comes
  // from the UNIQUE username and has no SQL of its own, hence NULL.
  EXPECT_EQ(
      "table|messages|CREATE TABLE messages (\n\t\tid INTEGER PRIMARY KEY "
      "AUTOINCREMENT,\n\t\tip_address TEXT NOT NULL,\n\t\tcontent TEXT NOT "
      "NULL,\n\t\tcreated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n\t)\n"
      "table|sqlite_sequence|CREATE TABLE sqlite_sequence(name,seq)\n"
      "table|users|CREATE TABLE users (\n\t\tid INTEGER PRIMARY KEY "
      "AUTOINCREMENT,\n\t\tip_address TEXT NOT NULL,\n\t\tusername TEXT NOT "
      "NULL UNIQUE,\n\t\ttimezone TEXT DEFAULT 'America/New_York',\n\t\t"
      "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n\t)\n"
      "index|sqlite_autoindex_users_1|NULL\n",
      query(s.db_path(), "SELECT type, name, sql FROM sqlite_master ORDER BY "
                         "type DESC, name"));
  ASSERT_EQ(200, test::Fetch(s.port(), "PUT", "/username", "{\"username\":\"a\"}")
                     .status);
  // Creates ids 1 to 3, then the highest is deleted. A plain integer key would hand out 3 again,
  // since 2 is then the largest left; AUTOINCREMENT remembers 3 in the file, so the post after the
  // restart gets 4.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(200, test::Fetch(s.port(), "PUT", "/messages", "{\"message\":\"m\"}")
                       .status);
  }
  ASSERT_EQ(200, test::Fetch(s.port(), "DELETE", "/messages",
                             "{\"messageId\":\"3\"}").status);
  ASSERT_TRUE(s.Restart());
  ASSERT_EQ(200, test::Fetch(s.port(), "PUT", "/messages", "{\"message\":\"n\"}")
                     .status);
  // Ids are never reused, also after a deletion and a restart.
  EXPECT_EQ("1\n2\n4\n", query(s.db_path(), "SELECT id FROM messages"));
  EXPECT_EQ("a\n", query(s.db_path(), "SELECT username FROM users"));
}

TEST(StartupTest, PurgeDeletesMessagesOlderThanTheAgeToTheSecond) {
  // The age is in minutes, so 60 puts the limit at 3600 seconds.
  test::TestServer s("\"messageMaxAge\": 60");
  ASSERT_TRUE(s.ok());
  // The rows are planted while no server runs, so it is the purge at the next start that has to
  // deal with them.
  s.process().Kill();
  s.process().Wait();
  // Set the rows at a fresh second so that the restart falls in the same
  // second or the next one.
  std::string before = query(s.db_path(), "SELECT strftime('%s','now')");
  // Spins until the second changes, leaving nearly a full second for the insert and the restart.
  while (query(s.db_path(), "SELECT strftime('%s','now')") == before) {
  }
  // created_at is set explicitly, in the same UTC text form as the column's default. At 3601
  // seconds "old" is past the limit already; "edge" at 3598 is still below it when the restart
  // falls in the next second, at 3599.
  query(s.db_path(),
        "INSERT INTO messages (ip_address, content, created_at) VALUES "
        "('x', 'old', datetime('now', '-3601 seconds')), "
        "('x', 'edge', datetime('now', '-3598 seconds')), "
        "('x', 'new', datetime('now', '-59 minutes'))");
  ASSERT_TRUE(s.Restart());
  EXPECT_EQ("edge\nnew\n", query(s.db_path(), "SELECT content FROM messages"));
}

TEST(StartupTest, ListenerFailuresPrintServerErrorAndExitWithOne) {
  // Stays alive through the whole test so that its port remains taken for the first case.
  test::TestServer first;
  ASSERT_TRUE(first.ok());
  TempDir dir;
  struct Case {
    std::string ip;
    std::string port;
    std::string error;
  };
  const std::string p = std::to_string(first.port());
  // Only the first case gets as far as binding. The others fail on the address itself: an IPv6
  // address without brackets, then a port above and one below the range 0 to 65535.
  const Case kCases[] = {
      {"127.0.0.1", p, "listen tcp 127.0.0.1:" + p + ": bind: address already in use"},
      {"::1", "8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"127.0.0.1", "70000", "listen tcp: address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1", "-1", "listen tcp: address 127.0.0.1:-1: invalid port"},
  };
  for (const Case& c : kCases) {
    WriteFile(dir.File("c.json"), "{\"server\": {\"ipAddress\": \"" + c.ip +
                                      "\", \"port\": " + c.port +
                                      "}, \"paths\": {\"databasePath\": \"d.db\"}}");
    test::RunResult r = RunBinary({PARLEY_BINARY, "c.json"}, dir.path());
    EXPECT_EQ(1, r.status) << c.ip;
    // The starting line is printed before the listener is opened, so it appears even when
    // listening fails. Just the end is compared because the five path lines come first.
    std::string tail = "Config loaded\nServer starting on " + c.ip + ":" +
                       c.port + "\nServer error: " + c.error + "\n";
    // Stops the test when the output is too short, as the subtraction in the next check would wrap
    // around.
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(tail, r.out.substr(r.out.size() - tail.size())) << r.out;
  }
}

// With a database URL the store is that PostgreSQL database: one more line
// names it, password masked, and the SQLite file is neither made nor used.
// Here no server answers at the URL: the table creations fail silently,
// the purge and every store operation print the connection failure, and a
// registration answers 500.
TEST(StartupTest, DatabaseUrlPicksPostgreSqlAndPrintsItMasked) {
  TempDir dir;
  const int port = test::FreePort();
  // A key=value connection string, not a URI. The password is there to be masked, and the time-out
  // of one second bounds each attempt to connect.
  const std::string url =
      "host=127.0.0.1 port=1 user=ann password=s3cret connect_timeout=1";
  WriteFile(dir.File("c.json"),
            "{\"server\": {\"ipAddress\": \"127.0.0.1\", \"port\": " +
                std::to_string(port) +
                "}, \"paths\": {\"databasePath\": \"chat.db\", "
                "\"DatabaseURL\": \"" + url + "\"}, "
                "\"options\": {\"messageMaxAge\": 60, \"nameMaxLength\": 9}}");
  test::ServerProcess p;
  ASSERT_TRUE(p.Start({PARLEY_BINARY, "c.json"}, dir.path()));
  // The server must still open its port although the database cannot be reached.
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stdout();
  // Expected as a single line, although libpq itself breaks this message in two.
  const std::string refused =
      "connection to server at \"127.0.0.1\", port 1 failed: Connection "
      "refused Is the server running on that host and accepting TCP/IP "
      "connections?\n";
  // The one failure between the masked string and the starting line belongs to the purge, which
  // runs because messageMaxAge is set. The failed table creations must leave no line here.
  const std::string head =
      dir.path() + "\n" + dir.path() + "\n" + dir.path() + "\n" + dir.path() +
      "\n" + dir.File("chat.db") +
      "\nConfig loaded\nPostgreSQL: host=127.0.0.1 port=1 user=ann "
      "password=******** connect_timeout=1\n" +
      refused + "Server starting on 127.0.0.1:" + std::to_string(port) + "\n";
  EXPECT_EQ(head, p.Stdout());
  // A count that fails is answered as 0 and not as an error, while the registration below reports
  // its failure to the client.
  EXPECT_EQ("{\"length\":0}\n",
            test::Fetch(port, "GET", "/messages/length").body);
  test::HttpReply r =
      test::Fetch(port, "PUT", "/username", "{\"username\":\"ann\"}");
  EXPECT_EQ(500, r.status);
  EXPECT_EQ("{\"error\": \"Database error\"}\n", r.body);
  // The count's failure, then the registration's three statements.
  std::string out;
  // The output is polled for up to 2 s because it may arrive after the reply. The loop stops once
  // four more failures fit, and the exact comparison afterwards catches a wrong or additional
  // line.
  for (int i = 0; i < 200; ++i) {
    out = p.Stdout();
    if (out.size() >= head.size() + 4 * refused.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(head + refused + refused + refused + refused, out);
  EXPECT_FALSE(std::filesystem::exists(dir.File("chat.db")));
  EXPECT_EQ("", p.Stderr());
  p.Kill();
}

TEST(StartupTest, EmptyObjectStartsWithDefaults) {
  TempDir dir;
  WriteFile(dir.File("c.json"), "{}");
  test::ServerProcess p;
  ASSERT_TRUE(p.Start({PARLEY_BINARY, "c.json"}, dir.path()));
  // With no address and no port set, the line shows the configured values, an empty host and 0,
  // and not the port the system picks.
  std::string want = fivePaths(dir.path()) + "Config loaded\nServer starting on :0\n";
  // The real port is not known, so the test waits for the text, up to 5 s, instead of trying to
  // connect.
  for (int i = 0; i < 500 && p.Stdout() != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(want, p.Stdout());
  EXPECT_EQ(-1, p.Wait(300));  // still serving on a port of the system's choice
  p.Kill();
}

TEST(StartupTest, EmptyAddressServesBothFamiliesWithDottedIPv4Clients) {
  test::TestServer s("", "", "");
  ASSERT_TRUE(s.ok()) << s.process().Stdout();
  test::HttpReply r = test::Fetch(s.port(), "PUT", "/messages", "{}", {}, "127.0.0.7");
  EXPECT_EQ(401, r.status);
  EXPECT_EQ("{\"error\": \"IP 127.0.0.7 not registered with username\"}\n", r.body);
  // IPv6 loopback reaches the same listener.
  r = test::Fetch(s.port(), "PUT", "/messages", "{}", {}, "::1");
  EXPECT_EQ("{\"error\": \"IP ::1 not registered with username\"}\n", r.body);
}

TEST(StartupTest, BracketedIPv6AddressListensOnIPv6Only) {
  test::TestServer s("", "", "[::1]");
  ASSERT_TRUE(s.ok());
  // No reply at all is expected over IPv4, so the check is on `ok` and not on a status.
  EXPECT_FALSE(test::Fetch(s.port(), "GET", "/ping").ok);
  test::HttpReply r = test::Fetch(s.port(), "GET", "/ping", "", {}, "::1");
  EXPECT_EQ(200, r.status);
  // The brackets stay in the printed address, which keeps the port apart from the colons of the
  // IPv6 address.
  EXPECT_NE(std::string::npos,
            s.process().Stdout().find("Server starting on [::1]:" +
                                      std::to_string(s.port()) + "\n"));
}

}  // namespace
}  // namespace parley
