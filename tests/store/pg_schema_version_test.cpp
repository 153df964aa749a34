// The schema's version on the PostgreSQL store (store/schema_version.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "store/pg_database.h"
#include "store/pg_statements.h"
#include "store/schema_version.h"
#include "testutil/pg_test_server.h"
#include "testutil/server_process.h"
#include "testutil/temp_dir.h"

namespace parley {
namespace {

using test::PgSide;
using test::PgTestServer;
using test::ReportPostgresSkipped;

// The schema's version: a database made before versions were kept passes
// to version 1 with nothing else changed; one of a newer version is
// refused, by the store and by the server at start.
class PgSchemaVersionTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    // The server is shared, so each test makes a database of its own on it.
    server_ = PgTestServer::Shared(&reason);
    if (server_ == nullptr) {
      ReportPostgresSkipped(reason);
      GTEST_SKIP() << reason;
    }
  }

  // Everything of the database but the version's own table, as text.
  std::string Contents(PgSide& side) {
    // Taken before and after an upgrade and compared as one string, so each query needs a fixed
    // order. It covers columns, defaults, indexes and rows, and needs the users, messages and
    // changes tables to exist.
    return side.Rows(
               "SELECT table_name, column_name, data_type, column_default "
               "FROM information_schema.columns WHERE table_schema = 'public' "
               "AND table_name <> 'schema_version' "
               "ORDER BY table_name, ordinal_position") +
           side.Rows("SELECT indexname, indexdef FROM pg_indexes "
                     "WHERE schemaname = 'public' "
                     "AND tablename <> 'schema_version' ORDER BY 1") +
           side.Rows("SELECT * FROM users ORDER BY id") +
           side.Rows("SELECT * FROM messages ORDER BY id") +
           side.Rows("SELECT * FROM changes ORDER BY slot");
  }

  PgTestServer* server_ = nullptr;
};

TEST_F(PgSchemaVersionTest, ANewDatabaseIsOfThisVersion) {
  const std::string url = server_->NewDatabase();
  PgDatabase db(url);
  db.DbCreateTableMessages();
  db.DbCreateTableUsers();
  PgSide side(url);
  // Rows separates columns with '|' and ends each row with a newline, so this reads as one row
  // holding version 1, although two create calls were made.
  EXPECT_EQ("1|1\n", side.Rows("SELECT count(*), max(version) FROM schema_version"));
}

TEST_F(PgSchemaVersionTest, ADatabaseMadeBeforeVersionsPassesUnchanged) {
  const std::string url = server_->NewDatabase();
  PgSide side(url);
  // The statements are run directly because PgDatabase's create calls would also record a version.
  side.Exec(std::string(kPgCreateMessages));
  side.Exec(std::string(kPgCreateUsers));
  // A row in each table lets the comparison catch changed data as well as a changed schema.
  side.Exec(
      "INSERT INTO users (ip_address, username) VALUES ('10.0.0.1', 'Alice');"
      "INSERT INTO messages (ip_address, content) VALUES ('10.0.0.1', 'hi');"
      "INSERT INTO changes VALUES (3, 2)");
  const std::string before = Contents(side);
  PgDatabase db(url);
  db.DbCreateTableMessages();
  db.DbCreateTableUsers();
  EXPECT_EQ(before, Contents(side));
  EXPECT_EQ("1", side.One("SELECT version FROM schema_version"));
  // Counted separately, as a single value read from the table would not reveal a second row.
  EXPECT_EQ("1", side.One("SELECT count(*) FROM schema_version"));
  // Again: nothing more.
  db.DbCreateTableMessages();
  db.DbCreateTableUsers();
  EXPECT_EQ(before, Contents(side));
  EXPECT_EQ("1", side.One("SELECT version FROM schema_version"));
}

TEST_F(PgSchemaVersionTest, ANewerDatabaseIsRefused) {
  const std::string url = server_->NewDatabase();
  PgSide side(url);
  // The primary key allows one true and the check forbids false, so the table can hold at most one
  // row.
  side.Exec(
      "CREATE TABLE schema_version (only_row boolean PRIMARY KEY DEFAULT true "
      "CHECK (only_row), version bigint NOT NULL);"
      "INSERT INTO schema_version (version) VALUES (5)");
  // The block runs in a child process, so the exit with status 1 ends only the child, and the test
  // can go on to inspect the database.
  EXPECT_EXIT(
      {
        PgDatabase db(url);
        db.DbCreateTableMessages();
      },
      testing::ExitedWithCode(1), "");
  // The refusal must come before any table is made, not after.
  EXPECT_EQ("0", side.One("SELECT count(*) FROM information_schema.tables "
                          "WHERE table_name = 'messages'"));
  EXPECT_EQ("5", side.One("SELECT version FROM schema_version"));

  test::TempDir dir;
  // The same refusal through the real binary, which finds the config by its relative name because
  // it runs in the temporary directory.
  test::WriteFile(dir.File("config.json"),
                  "{\"server\": {\"ipAddress\": \"127.0.0.1\", \"port\": " +
                      std::to_string(test::FreePort()) +
                      "}, \"paths\": {\"databaseUrl\": \"" + url + "\"}}");
  const test::RunResult r =
      test::RunBinary({PARLEY_BINARY, "config.json"}, dir.path());
  EXPECT_EQ(1, r.status) << r.out << r.err;
  const std::string line = NewerSchemaLine("The PostgreSQL database", 5) + "\n";
  // Compares the end of the output, since other lines may come before. The min keeps substr in
  // range: if the output is shorter than the line, the start is 0 and the whole output is
  // compared.
  EXPECT_EQ(line, r.out.substr(r.out.size() - std::min(r.out.size(), line.size())))
      << r.out;
  // The check of the last line would miss the same message printed earlier as well.
  EXPECT_EQ(1u, test::CountOf(r.out, "schema version")) << r.out;
}

}  // namespace
}  // namespace parley
