// PgDatabaseTest: a fresh database on the test run's PostgreSQL server for
// each test, with both tables, a PgDatabase on it and a connection of the
// test's own (PgSide). Skips the test, saying why, where no server runs.
// Shared by the PostgreSQL store's tests.
#ifndef PARLEY_TESTS_STORE_PG_FIXTURE_H_
#define PARLEY_TESTS_STORE_PG_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/pg_database.h"
#include "store_fixture.h"
#include "testutil/pg_test_server.h"

namespace parley {

class PgDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    server_ = test::PgTestServer::Shared(&reason);
    if (server_ == nullptr) {
      test::ReportPostgresSkipped(reason);
      GTEST_SKIP() << reason;
    }
    url_ = server_->NewDatabase();
    db_ = std::make_unique<PgDatabase>(url_);
    db_->DbCreateTableMessages();
    db_->DbCreateTableUsers();
    side_ = std::make_unique<test::PgSide>(url_);
  }

  void Exec(const std::string& sql) { side_->Exec(sql); }
  std::vector<std::string> Column(const std::string& sql) {
    return side_->Column(sql);
  }
  std::string One(const std::string& sql) { return side_->One(sql); }

  std::vector<std::string> ListedIds() {
    std::vector<std::string> ids;
    for (const Listed& m : Listing(*db_)) ids.push_back(m.Id);
    return ids;
  }

  std::int64_t Version() { return db_->ChangeCount().value_or(-1); }

  test::PgTestServer* server_ = nullptr;
  std::string url_;
  std::unique_ptr<PgDatabase> db_;
  std::unique_ptr<test::PgSide> side_;
};

}  // namespace parley

#endif  // PARLEY_TESTS_STORE_PG_FIXTURE_H_
