// The SQLite file and the servers on it: one server per file (a second one
// refuses to start while the first holds the file's lock), and a file
// renamed over the path while the server runs is reopened.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "testutil/server_process.h"

namespace parley {
namespace {

using test::Fetch;

// A configuration for the files of `server`'s directory on another port.
std::string secondConfig(const test::TestServer& server, int port) {
  const std::string name = "second.json";
  test::WriteFile(
      server.dir().File(name),
      "{\"server\": {\"ipAddress\": \"127.0.0.1\", \"port\": " +
          std::to_string(port) +
          "}, \"paths\": {\"databasePath\": \"chat.db\", "
          "\"indexHtmlPath\": \"index.html\", \"indexJsPath\": \"root.js\", "
          "\"indexCssPath\": \"root.css\", "
          "\"messagesHtmlPath\": \"messages.html\"}, "
          "\"options\": {\"nameMaxLength\": 20}}");
  return name;
}

// The line a server prints when another one holds its file.
std::string heldLine(const std::string& db_path) {
  return "Database file " + db_path + " is in use by another server (" +
         db_path + ".lock is locked)\n";
}

// The last line of `out`, with its line feed.
std::string lastLine(const std::string& out) {
  if (out.size() < 2) return out;
  const std::size_t before = out.rfind('\n', out.size() - 2);
  return before == std::string::npos ? out : out.substr(before + 1);
}

TEST(DatabaseFileTest, ASecondServerOnOneFileDoesNotStart) {
  test::TestServer first;
  ASSERT_TRUE(first.ok());
  const int port = test::FreePort();
  const std::string config = secondConfig(first, port);

  test::RunResult second =
      test::RunBinary({PARLEY_BINARY, config}, first.dir().path());
  EXPECT_EQ(1, second.status);
  EXPECT_EQ(heldLine(first.db_path()), lastLine(second.out)) << second.out;
  EXPECT_EQ(std::string::npos, second.out.find("Server starting"));
  EXPECT_EQ("", second.err);
  // The first goes on serving.
  EXPECT_EQ(200, Fetch(first.port(), "GET", "/messages/length").status);

  // Once the first has ended, a new one starts on the file. (A port found
  // free can be taken by another test before the server binds it: then it
  // tries another one.)
  first.process().Kill();
  first.process().Wait();
  int next_port = port;
  std::unique_ptr<test::ServerProcess> next;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) next_port = test::FreePort();
    next = std::make_unique<test::ServerProcess>();
    ASSERT_TRUE(next->Start({PARLEY_BINARY, secondConfig(first, next_port)},
                            first.dir().path()));
    if (next->WaitForPort(next_port) ||
        next->Stdout().find("address already in use") == std::string::npos) {
      break;
    }
  }
  EXPECT_TRUE(next->WaitForPort(next_port)) << next->Stdout();
  EXPECT_EQ(200, Fetch(next_port, "GET", "/messages/length").status);
}

// Makes a database file with both tables, one message and the user row of
// 127.0.0.1, as another server would have left it.
void makeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(db,
                         "CREATE TABLE messages (id INTEGER PRIMARY KEY "
                         "AUTOINCREMENT, ip_address TEXT NOT NULL, content "
                         "TEXT NOT NULL, created_at TIMESTAMP DEFAULT "
                         "CURRENT_TIMESTAMP);"
                         "CREATE TABLE users (id INTEGER PRIMARY KEY "
                         "AUTOINCREMENT, ip_address TEXT NOT NULL, username "
                         "TEXT NOT NULL UNIQUE, timezone TEXT DEFAULT "
                         "'America/New_York', created_at TIMESTAMP DEFAULT "
                         "CURRENT_TIMESTAMP);"
                         "INSERT INTO messages (ip_address, content) "
                         "VALUES ('10.9.9.9', 'there before');"
                         "INSERT INTO users (ip_address, username) "
                         "VALUES ('127.0.0.1', 'bea');",
                         nullptr, nullptr, nullptr));
  sqlite3_close(db);
}

TEST(DatabaseFileTest, AFileRenamedOverThePathIsReopened) {
  test::TestServer server;
  ASSERT_TRUE(server.ok());
  const int port = server.port();
  ASSERT_EQ(200,
            Fetch(port, "PUT", "/username", "{\"username\":\"ann\"}").status);
  ASSERT_EQ(200, Fetch(port, "PUT", "/messages", "{\"message\":\"old\"}").status);

  const std::string other = server.dir().File("other.db");
  makeDatabase(other);
  ASSERT_EQ(0, std::rename(other.c_str(), server.db_path().c_str()));

  // Reads follow the file now at the path; each post after the replacement
  // lands in it, from that file's user.
  EXPECT_EQ("{\"length\":1}\n", Fetch(port, "GET", "/messages/length").body);
  EXPECT_EQ(200, Fetch(port, "PUT", "/messages", "{\"message\":\"new\"}").status);
  EXPECT_EQ("{\"from\":\"bea\",\"status\":\"Message received\"}\n",
            Fetch(port, "PUT", "/messages", "{\"message\":\"newer\"}").body);
  EXPECT_EQ("there before\nnew\nnewer\n",
            test::QueryDatabase(server.db_path(),
                                "SELECT content FROM messages ORDER BY id"));
  EXPECT_EQ("{\"length\":3}\n", Fetch(port, "GET", "/messages/length").body);
  const std::string out = server.process().Stdout();
  EXPECT_EQ(1u, test::CountOf(out, "Database file " + server.db_path() +
                                       " was replaced while open: reopening "
                                       "it\n"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("readonly")) << out;

  // The side file's lock is still held.
  test::RunResult second = test::RunBinary(
      {PARLEY_BINARY, secondConfig(server, test::FreePort())},
      server.dir().path());
  EXPECT_EQ(1, second.status);
  EXPECT_EQ(heldLine(server.db_path()), lastLine(second.out));
}

}  // namespace
}  // namespace parley
