/*
 * Builds requests in memory and runs a real Server in-process for handler tests. A harness writes
 * its page files, points a Config at them and at a SQLite file or PostgreSQL database, creates the
 * tables and takes the route handler, through which Serve() passes a FakeRequest to get the
 * captured reply. Query(), StoreMessageAt() and RefuseWritesTo() work on the same store from
 * outside the server; on PostgreSQL they share one PgSide, connected at first use.
 */
#include "testutil/fake_http.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <utility>

#include "http/request_target.h"
#include "testutil/pg_test_server.h"
#include "testutil/server_process.h"

namespace parley::test {

std::string StoreKindName(StoreKind kind) {
  return kind == StoreKind::kSqlite ? "SQLite" : "Postgres";
}

std::optional<std::string> StoreUnavailable(StoreKind kind) {
  if (kind == StoreKind::kSqlite) return std::nullopt;
  std::string reason;
  // The first call may start a server, which takes a while; Shared() remembers the outcome, so
  // later calls get the same answer at once.
  if (PgTestServer::Shared(&reason) != nullptr) return std::nullopt;
  ReportPostgresSkipped(reason);
  return reason;
}

FakeRequest::FakeRequest(std::string method, std::string target,
                         std::string body_text, std::string remote_addr)
    : body(std::move(body_text)) {
  req.method = std::move(method);
  req.target = std::move(target);
  std::string_view t = req.target;
  std::size_t q = t.find('?');
  // For "/a?b=1" q is 2, giving the path "/a" and the query "b=1". Without a '?' q is npos and
  // substr takes the whole target; "/a?" has a query, but an empty one.
  req.raw_path = std::string(t.substr(0, q));
  req.path = req.raw_path;
  req.has_query = q != std::string_view::npos;
  if (req.has_query) req.query = std::string(t.substr(q + 1));
  req.remote_addr = std::move(remote_addr);
  // The request points at this object's own body member, so a copy would point into the original;
  // that is why copying is deleted.
  req.body = &body;
}

ServerHarness::ServerHarness(std::int64_t name_max_length, StoreKind store)
    : ServerHarness(name_max_length, store, nullptr) {}

std::unique_ptr<ServerHarness> ServerHarness::Beside(const ServerHarness& other) {
  // The constructor that takes `beside` is private, which std::make_unique could not call. No
  // pointer to `other` is kept, but a SQLite store stays in the directory of `other`, which
  // therefore has to outlive the new harness's use of it.
  return std::unique_ptr<ServerHarness>(new ServerHarness(
      other.server_->Config.Options.NameMaxLength, other.store_, &other));
}

ServerHarness::ServerHarness(std::int64_t name_max_length, StoreKind store,
                             const ServerHarness* beside)
    : store_(store) {
  WriteFile(dir_.File("index.html"), "<!doctype html><title>chat</title>\n");
  WriteFile(dir_.File("root.js"), "console.log('chat');\n");
  WriteFile(dir_.File("root.css"), "body { margin: 0; }\n");
  WriteFile(dir_.File("messages.html"), "<main>{{body}}</main>\n");
  Config config;
  // Only the store is shared with `beside`; the page files above are written to this harness's own
  // directory.
  config.Paths.DatabasePath =
      beside != nullptr ? beside->dir_.File("chat.db") : dir_.File("chat.db");
  config.Paths.IndexHtmlPath = dir_.File("index.html");
  config.Paths.IndexJsPath = dir_.File("root.js");
  config.Paths.IndexCssPath = dir_.File("root.css");
  config.Paths.MessagesHtmlPath = dir_.File("messages.html");
  config.Options.NameMaxLength = name_max_length;
  if (store_ == StoreKind::kPostgres) {
    std::string reason;
    PgTestServer* const pg = PgTestServer::Shared(&reason);
    if (pg == nullptr) std::abort();  // see REQUIRES
    // Reusing the connection string puts both servers on one database, where NewDatabase() would
    // give this one an empty store.
    url_ = beside != nullptr ? beside->url_ : pg->NewDatabase();
    config.Paths.DatabaseUrl = url_;
  }
  server_ = NewServer(std::move(config));
  // This also runs on a shared store, where it meets the tables that the other harness's server
  // created.
  server_->CreateTables();
  routes_ = server_->Routes();
}

// Stops the server while the members it was set up with, its directory among them, still exist.
ServerHarness::~ServerHarness() { server_->Stop(); }

std::string ServerHarness::Query(const std::string& sql) {
  if (store_ == StoreKind::kSqlite) {
    return QueryDatabase(server_->Config.Paths.DatabasePath, sql);
  }
  if (side_ == nullptr) side_ = std::make_unique<PgSide>(url_);
  return side_->Rows(sql);
}

void ServerHarness::StoreMessageAt(const std::string& ip,
                                   const std::string& content,
                                   const std::string& created_at) {
  if (store_ == StoreKind::kPostgres) {
    // One statement inserts the message and counts it, so neither is stored without the other.
    // With no row for slot 0 the count starts at 1; otherwise the conflict raises it, say from 4
    // to 5. The values travel as bytea, so created_at is decoded to text first and then read as
    // UTC.
    if (side_ == nullptr) side_ = std::make_unique<PgSide>(url_);
    // Counted in the change count, as every write of the servers is.
    side_->ExecWithTexts(
        "WITH w AS (INSERT INTO messages (ip_address, content, created_at) "
        "VALUES ($1::bytea, $2::bytea, "
        "convert_from($3::bytea, 'UTF8')::timestamp AT TIME ZONE 'UTC') "
        "RETURNING 1) INSERT INTO changes (slot, n) SELECT 0, 1 "
        "WHERE EXISTS (SELECT 1 FROM w) "
        "ON CONFLICT (slot) DO UPDATE SET n = changes.n + 1",
        {ip, content, created_at});
    return;
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(server_->Config.Paths.DatabasePath.c_str(), &db));
  // The server's reads (its change feed's among them) may hold the file
  // for a moment: wait for them as the server's own writes would.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (ip_address, content, created_at) "
                     "VALUES (?, ?, ?)",
                     -1, &stmt, nullptr);
  int column = 0;
  for (const std::string* text : {&ip, &content, &created_at}) {
    // Parameters count from 1, hence the increment before use: ip, content and created_at become
    // 1, 2 and 3. SQLITE_STATIC makes SQLite use the strings in place, which holds because the
    // caller's strings outlive the statement.
    sqlite3_bind_text(stmt, ++column, text->data(),
                      static_cast<int>(text->size()), SQLITE_STATIC);
  }
  // An EXPECT lets the function go on after a failure, so the statement and the connection are
  // still released.
  EXPECT_EQ(SQLITE_DONE, sqlite3_step(stmt));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// `table` goes into the SQL unquoted, so it must be a plain identifier. Call this once for a
// table: the trigger names are fixed, and a second trigger of the same name on it is an error.
void ServerHarness::RefuseWritesTo(const std::string& table) {
  if (store_ == StoreKind::kPostgres) {
    if (side_ == nullptr) side_ = std::make_unique<PgSide>(url_);
    side_->Exec(
        "CREATE OR REPLACE FUNCTION refuse_writes() RETURNS trigger "
        "LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'writes refused'; END$$;"
        "CREATE TRIGGER refuse_writes BEFORE INSERT OR UPDATE ON " + table +
        " FOR EACH ROW EXECUTE FUNCTION refuse_writes()");
    return;
  }
  // A SQLite trigger covers a single kind of event, so two are made, such as
  // refuse_INSERT_messages and refuse_UPDATE_messages, where PostgreSQL needs one.
  for (const char* event : {"INSERT", "UPDATE"}) {
    EXPECT_EQ("", QueryDatabase(server_->Config.Paths.DatabasePath,
                                std::string("CREATE TRIGGER refuse_") + event +
                                    "_" + table + " BEFORE " + event + " ON " +
                                    table +
                                    " BEGIN SELECT RAISE(ABORT, 'writes "
                                    "refused'); END"));
  }
}

FakeResponseWriter ServerHarness::Serve(
    std::string method, std::string target, std::string body, std::string peer,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // The request lives only for this call, so a handler must not keep a reference to it after
  // returning.
  FakeRequest r(std::move(method), std::move(target), std::move(body),
                std::move(peer));
  for (const auto& [name, value] : headers) r.req.header.Add(name, value);
  SplitTarget(&r.req);
  FakeResponseWriter w;
  routes_(w, r.req);
  return w;
}

}  // namespace parley::test
