// Backend: what the store contract's cases (store_contract_test.cpp) need
// of a store beyond Store itself, for each kind: a fresh one, a connection
// of the test's own, the texts and statements that differ. MakeBackend
// gives the one of a kind.
#ifndef PARLEY_TESTS_STORE_STORE_BACKENDS_H_
#define PARLEY_TESTS_STORE_STORE_BACKENDS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/database.h"
#include "store/pg_database.h"
#include "store/statements.h"
#include "store/store.h"
#include "store_fixture.h"
#include "testutil/fake_http.h"
#include "testutil/pg_test_server.h"
#include "testutil/temp_dir.h"

namespace parley::test {

// The texts and statements of one kind of store.
struct BackendTexts {
  const char* unique_failure;    // a name another row holds
  const char* no_users_failure;  // the users table dropped
  const char* lock_failure;      // a lock held elsewhere outlasted the wait
  const char* ip_sql;            // the one user row's address, as text
  const char* created_at_sql;    // the one message's created_at, UTC text
  const char* last_id_sql;       // the last message id handed out
  const char* restart_ids_sql;   // no messages, and the next id is 12
  const char* now_sql;           // the database's clock, in whole seconds
  // Message "60 minutes" made 60 minutes old, "61 minutes" 61, by the
  // database's clock.
  const char* age_sql;
  // Holds the write lock (with an insert pending) until "ROLLBACK".
  const char* hold_lock_sql;
  // A trigger that refuses messages ending in "/bad" with "refused".
  const char* refuse_sql;
  // Sessions in a zone other than UTC (nullptr: the store has no session
  // zone).
  const char* odd_zone_sql;
  // A user row with address 0xff not stored as text (nullptr: every text
  // is bytes on this store).
  const char* blob_row_sql;
  // Whether MessagesGet passes the viewer's zone with no messages listed.
  bool zone_without_messages;
};

// A store that cannot reach its data (a missing directory or database) and
// the pattern (ECMAScript) of each of its failure lines.
struct MissingStore {
  std::unique_ptr<Store> store;
  std::string line;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // A fresh store's data with both tables; nullopt, or why the kind cannot
  // run here.
  virtual std::optional<std::string> SetUp() = 0;
  // A new store object on that data, whose writes wait up to `wait` for a
  // lock held elsewhere (deadlines given with them count as well).
  virtual std::unique_ptr<Store> Open(
      std::chrono::milliseconds wait = LockWait()) = 0;
  // The test's own connection to the data: run, and the first column of
  // each row ("<NULL>" for NULL).
  virtual void Exec(const std::string& sql) = 0;
  virtual std::vector<std::string> Column(const std::string& sql) = 0;
  std::string One(const std::string& sql) {
    std::vector<std::string> values = Column(sql);
    return values.empty() ? "<none>" : values[0];
  }
  // The zone of the address's first row, "" for none or NULL.
  virtual std::string ZoneOf(Store& store, const std::string& ip) = 0;
  // A store whose data does not exist until CreateMissing.
  virtual MissingStore OpenMissing() = 0;
  virtual void CreateMissing() = 0;
  // The store's change count, where it keeps one.
  virtual std::optional<std::int64_t> ChangeCount(Store&) {
    return std::nullopt;
  }
  // The idle and the open connections of the store's pool, where they are
  // counted.
  virtual std::optional<std::size_t> IdleConnections(Store&) {
    return std::nullopt;
  }
  virtual std::optional<std::size_t> OpenConnections(Store&) {
    return std::nullopt;
  }

  virtual const BackendTexts& texts() const = 0;
};

class SqliteBackend : public Backend {
 public:
  std::optional<std::string> SetUp() override {
    dir_ = std::make_unique<TempDir>();
    path_ = dir_->File("chat.db");
    std::unique_ptr<Store> db = Open(LockWait());
    db->DbCreateTableMessages();
    db->DbCreateTableUsers();
    side_ = std::make_unique<SqliteSide>(path_);
    return std::nullopt;
  }
  std::unique_ptr<Store> Open(std::chrono::milliseconds wait) override {
    auto db = std::make_unique<Database>(path_);
    if (wait != LockWait()) {
      db->TEST_SetBusyTimeout(static_cast<int>(wait.count()));
    }
    return db;
  }
  void Exec(const std::string& sql) override { side_->Exec(sql); }
  std::vector<std::string> Column(const std::string& sql) override {
    return side_->Column(sql);
  }
  std::string ZoneOf(Store&, const std::string& ip) override {
    std::vector<std::string> zones =
        side_->Column(std::string(kSqlUserGetTimezone), &ip);
    return zones.empty() || zones[0] == "<NULL>" ? "" : zones[0];
  }
  MissingStore OpenMissing() override {
    return {std::make_unique<Database>(dir_->File("sub/chat.db")),
            "unable to open database file: no such file or directory"};
  }
  void CreateMissing() override {
    ASSERT_EQ(0, mkdir(dir_->File("sub").c_str(), 0700));
  }
  const BackendTexts& texts() const override {
    static const BackendTexts kTexts = {
        "UNIQUE constraint failed: users.username",
        "no such table: users",
        "database is locked",
        "SELECT ip_address FROM users",
        "SELECT created_at FROM messages",
        "SELECT seq FROM sqlite_sequence WHERE name = 'messages'",
        "DELETE FROM messages; "
        "DELETE FROM sqlite_sequence WHERE name = 'messages'; "
        "INSERT INTO sqlite_sequence (name, seq) VALUES ('messages', 11)",
        "SELECT strftime('%s', 'now')",
        "UPDATE messages SET created_at = datetime('now', '-60 minutes') "
        "WHERE content = '60 minutes'; "
        "UPDATE messages SET created_at = datetime('now', '-61 minutes') "
        "WHERE content = '61 minutes'",
        "BEGIN IMMEDIATE; "
        "INSERT INTO messages (ip_address, content) VALUES ('x', 'pending')",
        "CREATE TRIGGER refuse BEFORE INSERT ON messages "
        "WHEN NEW.content LIKE '%/bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
        nullptr,
        "INSERT INTO users (username, ip_address) VALUES ('blob', x'ff')",
        false,
    };
    return kTexts;
  }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string path_;
  std::unique_ptr<SqliteSide> side_;
};

class PgBackend : public Backend {
 public:
  std::optional<std::string> SetUp() override {
    std::string reason;
    server_ = PgTestServer::Shared(&reason);
    if (server_ == nullptr) {
      ReportPostgresSkipped(reason);
      return reason;
    }
    url_ = server_->NewDatabase();
    std::unique_ptr<Store> db = Open(LockWait());
    db->DbCreateTableMessages();
    db->DbCreateTableUsers();
    side_ = std::make_unique<PgSide>(url_);
    return std::nullopt;
  }
  std::unique_ptr<Store> Open(std::chrono::milliseconds wait) override {
    PgConnectionPool::Options options;
    options.wait = wait;
    return std::make_unique<PgDatabase>(url_, options);
  }
  void Exec(const std::string& sql) override { side_->Exec(sql); }
  std::vector<std::string> Column(const std::string& sql) override {
    return side_->Column(sql);
  }
  std::string ZoneOf(Store& store, const std::string& ip) override {
    return static_cast<PgDatabase&>(store).UserGetTimezone(ip);
  }
  MissingStore OpenMissing() override {
    missing_ = "later_" + std::to_string(getpid());
    return {std::make_unique<PgDatabase>(url_ + " dbname=" + missing_),
            "connection to server on socket .* failed: FATAL:  database \"" +
                missing_ + "\" does not exist"};
  }
  void CreateMissing() override { Exec("CREATE DATABASE " + missing_); }
  std::optional<std::int64_t> ChangeCount(Store& store) override {
    return static_cast<PgDatabase&>(store).ChangeCount();
  }
  std::optional<std::size_t> IdleConnections(Store& store) override {
    return static_cast<PgDatabase&>(store).Pool().TEST_IdleCount();
  }
  std::optional<std::size_t> OpenConnections(Store& store) override {
    return static_cast<PgDatabase&>(store).Pool().TEST_OpenCount();
  }
  const BackendTexts& texts() const override {
    static const BackendTexts kTexts = {
        "duplicate key value violates unique constraint \"users_username_key\"",
        "relation \"users\" does not exist",
        "canceling statement due to lock timeout",
        "SELECT convert_from(ip_address, 'UTF8') FROM users",
        "SELECT to_char(created_at AT TIME ZONE 'UTC', "
        "'YYYY-MM-DD HH24:MI:SS') FROM messages",
        "SELECT last_value FROM messages_id_seq",
        "DELETE FROM messages; "
        "ALTER TABLE messages ALTER COLUMN id RESTART WITH 12",
        "SELECT floor(extract(epoch FROM clock_timestamp()))",
        "UPDATE messages SET created_at = date_trunc('second', now()) - "
        "interval '60 minutes' WHERE content = '60 minutes'; "
        "UPDATE messages SET created_at = date_trunc('second', now()) - "
        "interval '61 minutes' WHERE content = '61 minutes'",
        "BEGIN; LOCK TABLE messages IN EXCLUSIVE MODE; "
        "INSERT INTO messages (ip_address, content) VALUES ('x', 'pending')",
        "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN "
        "IF convert_from(NEW.content, 'UTF8') LIKE '%/bad' THEN "
        "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ "
        "LANGUAGE plpgsql; "
        "CREATE TRIGGER refuse BEFORE INSERT ON messages "
        "FOR EACH ROW EXECUTE FUNCTION refuse()",
        "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET timezone = %L', "
        "current_database(), 'Asia/Kathmandu'); END $$",
        nullptr,
        true,
    };
    return kTexts;
  }

 private:
  PgTestServer* server_ = nullptr;
  std::string url_;
  std::string missing_;
  std::unique_ptr<PgSide> side_;
};

inline std::unique_ptr<Backend> MakeBackend(StoreKind kind) {
  if (kind == StoreKind::kSqlite) return std::make_unique<SqliteBackend>();
  return std::make_unique<PgBackend>();
}

}  // namespace parley::test

#endif  // PARLEY_TESTS_STORE_STORE_BACKENDS_H_
