#include "store/statement.h"

#include <algorithm>
#include <limits>

namespace parley {

bool BindTexts(sqlite3_stmt* stmt,
               std::initializer_list<std::string_view> values) {
  int index = 1;
  for (std::string_view value : values) {
    // A null pointer would bind NULL, not the empty text.
    const char* data = value.data() != nullptr ? value.data() : "";
    if (sqlite3_bind_text64(stmt, index++, data, value.size(), SQLITE_STATIC,
                            SQLITE_UTF8) != SQLITE_OK) {
      return false;
    }
  }
  return true;
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  const int bytes = sqlite3_column_bytes(stmt, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(bytes));
}

int MsUntil(StoreClock::time_point deadline) {
  const StoreClock::duration left = deadline - StoreClock::now();
  if (left <= StoreClock::duration::zero()) return 0;
  return static_cast<int>(std::min<std::int64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(left).count(),
      std::numeric_limits<int>::max()));
}

Prepared Prepare(ConnectionPool& pool, std::string_view sql,
                 std::initializer_list<std::string_view> values,
                 std::optional<StoreClock::time_point> deadline) {
  Prepared p{pool.Acquire(), nullptr, std::string()};
  if (!p.handle.ok()) {
    p.failure = p.handle.failure();
    return p;
  }
  if (deadline.has_value()) p.handle.SetBusyTimeout(MsUntil(*deadline));
  p.stmt = p.handle.Prepare(sql, &p.failure);
  if (p.stmt != nullptr && !BindTexts(p.stmt, values)) {
    p.failure = FailureText(p.handle.db());
    p.stmt = nullptr;
  }
  return p;
}

Status StepWrite(ConnectionPool& pool, const BeforeWrite& before_write,
                 std::string_view sql,
                 std::initializer_list<std::string_view> values,
                 std::int64_t* changes, StoreClock::time_point deadline,
                 UserRowCache::Changes what, std::string_view ip) {
  if (before_write) before_write();
  UserRowCache::Write record(&pool.Rows(), what, ip);
  for (bool again = true;; again = false) {
    Prepared p = Prepare(pool, sql, values, deadline);
    if (p.stmt == nullptr) {
      record.End(UserRowCache::Outcome::kNothing);
      return Status::Failure(std::move(p.failure));
    }
    const int pages_before = PagesWritten(p.handle.db());
    const int rc = sqlite3_step(p.stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      // The file was renamed over: once more on the file now at the path.
      if (again &&
          sqlite3_extended_errcode(p.handle.db()) == SQLITE_READONLY_DBMOVED &&
          pool.Reopen(p.handle)) {
        continue;
      }
      record.End(FailedWriteOutcome(p.handle.db()));
      return Status::Failure(FailureText(p.handle.db()));
    }
    record.End(CommitOutcome(p.handle.db(), pages_before));
    if (changes != nullptr) *changes = sqlite3_changes64(p.handle.db());
    return Status();
  }
}

int PagesWritten(sqlite3* db) {
  int current = 0;
  int highest = 0;
  if (sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest,
                        0) != SQLITE_OK) {
    return -1;
  }
  return current;
}

UserRowCache::Outcome CommitOutcome(sqlite3* db, int pages_before) {
  const int pages_after = PagesWritten(db);
  if (pages_before < 0 || pages_after < 0) {
    return UserRowCache::Outcome::kUnknown;
  }
  return pages_after != pages_before ? UserRowCache::Outcome::kOneCommit
                                     : UserRowCache::Outcome::kNothing;
}

UserRowCache::Outcome FailedWriteOutcome(sqlite3* db) {
  switch (sqlite3_errcode(db)) {
    case SQLITE_CONSTRAINT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
      return UserRowCache::Outcome::kNothing;
    default:
      return UserRowCache::Outcome::kUnknown;
  }
}

}  // namespace parley
