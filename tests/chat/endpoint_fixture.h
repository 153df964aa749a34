// EndpointTest: the base of the endpoint tests, whose cases run on both
// stores: a server served in-process on a fresh SQLite file, and on a
// fresh PostgreSQL database. Shared by the tests of chat/.
#ifndef PARLEY_TESTS_CHAT_ENDPOINT_FIXTURE_H_
#define PARLEY_TESTS_CHAT_ENDPOINT_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "testutil/fake_http.h"

namespace parley {

class EndpointTest : public testing::TestWithParam<test::StoreKind> {
 protected:
  // Skips the test, saying why, where its store cannot run.
  void SetUp() override {
    if (std::optional<std::string> reason = test::StoreUnavailable(GetParam())) {
      GTEST_SKIP() << *reason;
    }
    h_ = MakeHarness();
  }
  // A further server on a fresh store of the test's kind.
  std::unique_ptr<test::ServerHarness> MakeHarness(
      std::int64_t name_max_length = 20) {
    return std::make_unique<test::ServerHarness>(name_max_length, GetParam());
  }

  std::unique_ptr<test::ServerHarness> h_;
};

}  // namespace parley

// Runs the TEST_P cases of `fixture` on both stores, as SQLite/... and
// Postgres/... (the ctest runs named <test> and <test>_postgres).
#define PARLEY_ON_BOTH_STORES(fixture)                              \
  INSTANTIATE_TEST_SUITE_P(SQLite, fixture,                         \
                           testing::Values(test::StoreKind::kSqlite)); \
  INSTANTIATE_TEST_SUITE_P(Postgres, fixture,                       \
                           testing::Values(test::StoreKind::kPostgres))

#endif  // PARLEY_TESTS_CHAT_ENDPOINT_FIXTURE_H_
