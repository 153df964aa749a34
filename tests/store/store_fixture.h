// DatabaseTest: a fresh database file in a temporary directory for each
// test, a connection of the test's own beside the store's (SqliteSide), and
// the listing copied out for assertions. Shared by the store's tests.
#ifndef PARLEY_TESTS_STORE_STORE_FIXTURE_H_
#define PARLEY_TESTS_STORE_STORE_FIXTURE_H_

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/database.h"
#include "store/statements.h"
#include "store/store.h"

namespace parley {

// One listed message, copied out of the listing.
struct Listed {
  std::string Id;
  std::string Content;
  std::string SenderIp;
  std::string SenderUsername;
  std::string Timestamp;
};

// The listing of `db` as MessagesGet visits it, for a viewer at
// `viewer_ip`.
inline std::vector<Listed> Listing(Store& db,
                                   std::string_view viewer_ip = "") {
  std::vector<Listed> listed;
  db.MessagesGet(
      viewer_ip, [](const std::string&) {},
      [&listed](const Message& m) {
        listed.push_back({std::string(m.Id), std::string(m.Content),
                          std::string(m.SenderIp),
                          std::string(m.SenderUsername),
                          std::string(m.Timestamp)});
      });
  return listed;
}

// A connection of the test's own to a SQLite file, for setting up rows the
// store never writes and for reading what it wrote. Opened at the first use.
class SqliteSide {
 public:
  explicit SqliteSide(std::string path) : path_(std::move(path)) {}
  ~SqliteSide() { sqlite3_close(db_); }
  SqliteSide(const SqliteSide&) = delete;
  SqliteSide& operator=(const SqliteSide&) = delete;

  sqlite3* db() {
    if (db_ == nullptr) {
      EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path_.c_str(), &db_,
                                           SQLITE_OPEN_READWRITE, nullptr));
    }
    return db_;
  }

  void Exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db(), sql.c_str(), nullptr, nullptr, &error))
        << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
  }

  // The first column of each row of `sql`, "<NULL>" for NULL; `value`, if
  // given, is bound to the first placeholder.
  std::vector<std::string> Column(const std::string& sql,
                                  const std::string* value = nullptr) {
    std::vector<std::string> values;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db(), sql.c_str(), -1, &stmt, nullptr))
        << sql;
    if (stmt != nullptr && value != nullptr) {
      sqlite3_bind_text(stmt, 1, value->data(), static_cast<int>(value->size()),
                        SQLITE_STATIC);
    }
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      values.push_back(text == nullptr
                           ? "<NULL>"
                           : std::string(reinterpret_cast<const char*>(text),
                                         sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return values;
  }

 private:
  const std::string path_;
  sqlite3* db_ = nullptr;
};

class DatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/parley_database_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/chat.db";
    db_ = std::make_unique<Database>(path_);
    db_->DbCreateTableMessages();
    db_->DbCreateTableUsers();
    side_ = std::make_unique<SqliteSide>(path_);
  }

  void TearDown() override {
    db_.reset();
    side_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  sqlite3* Side() { return side_->db(); }
  void Exec(const std::string& sql) { side_->Exec(sql); }
  std::vector<std::string> Column(const std::string& sql,
                                  const std::string* value = nullptr) {
    return side_->Column(sql, value);
  }

  std::string One(const std::string& sql) {
    std::vector<std::string> values = Column(sql);
    return values.empty() ? "<none>" : values[0];
  }

  // The zone name stored for the address (its first row), by the store's
  // own statement; "" when it has no row or the zone is NULL.
  std::string ZoneOf(const std::string& ip) {
    std::vector<std::string> zones =
        Column(std::string(kSqlUserGetTimezone), &ip);
    return zones.empty() || zones[0] == "<NULL>" ? "" : zones[0];
  }

  std::vector<Listed> Listing() { return parley::Listing(*db_); }

  std::vector<std::string> ListedIds() {
    std::vector<std::string> ids;
    for (const Listed& m : Listing()) ids.push_back(m.Id);
    return ids;
  }

  std::string dir_;
  std::string path_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<SqliteSide> side_;
};

}  // namespace parley

#endif  // PARLEY_TESTS_STORE_STORE_FIXTURE_H_
