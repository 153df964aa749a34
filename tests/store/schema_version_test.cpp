// The schema's version on the SQLite store: a file made before versions
// were kept passes to version 1 unchanged but for the version, and a file
// of a newer version is refused, by the store and by the server at start.
#include "store/schema_version.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "store/database.h"
#include "testutil/server_process.h"
#include "testutil/temp_dir.h"

namespace parley {
namespace {

using test::TempDir;

// Runs `sql` (several statements allowed) on the file; "" or the error.
std::string execSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  char* error = nullptr;
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string out = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  return out;
}

// The schema and every row of the file, as text.
std::string contents(const std::string& path) {
  return test::QueryDatabase(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name") +
         test::QueryDatabase(path, "SELECT * FROM users ORDER BY id") +
         test::QueryDatabase(path, "SELECT * FROM messages ORDER BY id");
}

std::string versionOf(const std::string& path) {
  return test::QueryDatabase(path, "PRAGMA user_version");
}

// The tables as the server made them before it kept a version.
constexpr const char* kVersion0 =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tip_address TEXT NOT NULL,\n"
    "\t\tcontent TEXT NOT NULL,\n"
    "\t\tcreated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    "\t);\n"
    "CREATE TABLE IF NOT EXISTS users (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tip_address TEXT NOT NULL,\n"
    "\t\tusername TEXT NOT NULL UNIQUE,\n"
    "\t\ttimezone TEXT DEFAULT 'America/New_York',\n"
    "\t\tcreated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    "\t);\n"
    "INSERT INTO users (ip_address, username) VALUES ('10.0.0.1', 'Alice');\n"
    "INSERT INTO messages (ip_address, content, created_at) "
    "VALUES ('10.0.0.1', 'hi', '2024-01-02 03:04:05');\n";

TEST(SchemaVersionTest, SqliteFilesPassToTheVersionUnchanged) {
  struct Case {
    const char* what;
    std::string setup;  // run on the file first ("": no file)
  };
  const Case kCases[] = {
      {"a new file", ""},
      {"a file made before versions were kept", kVersion0},
      {"a file of this version", std::string(kVersion0) + "PRAGMA user_version = 1;"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("chat.db");
    std::string before;
    if (!c.setup.empty()) {
      ASSERT_EQ("", execSql(path, c.setup));
      before = contents(path);
    }
    {
      Database db(path);
      db.DbCreateTableMessages();
      db.DbCreateTableUsers();
      db.Close();
    }
    EXPECT_EQ("1\n", versionOf(path));
    if (!c.setup.empty()) {
      EXPECT_EQ(before, contents(path));
    }
  }
}

TEST(SchemaVersionDeathTest, SqliteFileOfANewerVersionIsRefused) {
  TempDir dir;
  const std::string path = dir.File("chat.db");
  ASSERT_EQ("", execSql(path, "PRAGMA user_version = 2"));
  EXPECT_EXIT(
      {
        Database db(path);
        db.DbCreateTableMessages();
      },
      testing::ExitedWithCode(1), "");
  // Nothing was written.
  EXPECT_EQ("2\n", versionOf(path));
  EXPECT_EQ("", test::QueryDatabase(path, "SELECT name FROM sqlite_master"));
}

TEST(SchemaVersionTest, TheServerRefusesANewerFileWithOneLine) {
  TempDir dir;
  ASSERT_EQ("", execSql(dir.File("chat.db"), "PRAGMA user_version = 7"));
  test::WriteFile(dir.File("config.json"),
                  "{\"server\": {\"ipAddress\": \"127.0.0.1\", \"port\": " +
                      std::to_string(test::FreePort()) +
                      "}, \"paths\": {\"databasePath\": \"chat.db\"}}");
  const test::RunResult r = test::RunBinary({PARLEY_BINARY, "config.json"}, dir.path());
  EXPECT_EQ(1, r.status) << r.out << r.err;
  const std::string line = NewerSchemaLine("The database " + dir.File("chat.db"), 7) + "\n";
  EXPECT_EQ(line, r.out.substr(r.out.size() - std::min(r.out.size(), line.size())))
      << r.out;
  EXPECT_EQ(1u, test::CountOf(r.out, "schema version")) << r.out;
  EXPECT_EQ("", r.err);
}

}  // namespace
}  // namespace parley
