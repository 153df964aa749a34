/*
 * Checks which texts read as a message id, and as which number, in two ways over one table. The
 * first test compares with the values written in the table, the second with what an in-memory
 * SQLite database matches, so a new row in the table is held against both.
 */
#include "store/message_id.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parley {
namespace {

using namespace std::string_literals;

struct Case {
  std::string text;
  std::optional<std::int64_t> want;
};

// Blanks around the number, a sign, leading zeros, a fraction or an exponent are fine if the value
// is a whole number that fits 64 bits: 120e-1 is 12, while 12.5 is nothing. 9007199254740993 is
// 2^53 + 1, which a double cannot hold, so written with ".0" it becomes 2^53.
const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {" 12 ", 12},
      {"\t\n\v\f\r12\r\n", 12},
      {"012", 12},
      {"0000000000000000000000012", 12},
      {"12.0", 12},
      {"12.", 12},
      {"12.000000000000000000001", 12},
      {"1.2e1", 12},
      {"1.2E+1", 12},
      {"120e-1", 12},
      {".12e2", 12},
      {"+.12e2", 12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9007199254740993.0", 9007199254740992},  // read as a double
      {"1e18", 1000000000000000000},
      {"0", 0},
      {"-0.0", 0},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"12 3", std::nullopt},
      {"0x0C", std::nullopt},
      {"12.5", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"++12", std::nullopt},
      {"12\0"s, std::nullopt},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"\xc2\xa0" "12", std::nullopt},  // a no-break space is no blank
  };
  return kCases;
}

TEST(MessageIdTest, ReadsTheIdAsSqliteReadsATextAgainstAnIntegerId) {
  for (const Case& c : cases()) {
    EXPECT_EQ(c.want, MessageIdOfText(c.text)) << '"' << c.text << '"';
  }
}

// The same texts against SQLite itself: which of a few ids does
// "id = ?" with the text bound match?
TEST(MessageIdTest, AgreesWithSqlite) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
  // Each number expected in cases() must be stored here, or SQLite finds no row and the comparison
  // fails.
  const std::int64_t kIds[] = {-12,        0,
                               12,         1000000000000000000,
                               9007199254740992, INT64_MAX,
                               INT64_MIN};
  // The INTEGER type makes SQLite convert the bound text before comparing. In an untyped column
  // the text would match no number.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE t (id INTEGER)", nullptr,
                                    nullptr, nullptr));
  for (std::int64_t id : kIds) {
    const std::string sql = "INSERT INTO t VALUES (" + std::to_string(id) + ")";
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
  }
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT id FROM t WHERE id = ?",
                                          -1, &stmt, nullptr));
  for (const Case& c : cases()) {
    // The explicit length keeps the zero byte of "12\0" in the comparison.
    sqlite3_bind_text64(stmt, 1, c.text.data(), c.text.size(), SQLITE_STATIC,
                        SQLITE_UTF8);
    std::optional<std::int64_t> matched;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      EXPECT_FALSE(matched.has_value()) << c.text;
      matched = sqlite3_column_int64(stmt, 0);
    }
    // A statement must be reset before it can take the next binding.
    sqlite3_reset(stmt);
    EXPECT_EQ(matched, MessageIdOfText(c.text)) << '"' << c.text << '"';
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace
}  // namespace parley
