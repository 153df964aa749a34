/*
 * Runs SQL on pooled SQLite connections and reports the results as statuses, failure texts and
 * outcomes for the row cache. Prepare pairs a connection with a bound statement, which StepWrite
 * and FirstRow then step. WriteGroup sends a single write to StepWrite and a larger group to
 * StepInsertBatch, which shares one transaction and falls back to StepWrite when that fails for a
 * reason other than a lock. Write paths open a cache record before they acquire a connection and
 * end it with an outcome drawn from SQLite's page counter or error code.
 */
#include "store/statement.h"

#include <algorithm>
#include <limits>
#include <string>

#include "util/output.h"

namespace parley {

// SQLITE_STATIC makes SQLite keep the pointers without copying, so the texts must stay alive until
// the statement has been stepped and its bindings are cleared or replaced. Parameters count from
// 1.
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
  // Asked after sqlite3_column_text, which may convert the value and so change its length. Using
  // the byte count keeps text after an embedded NUL.
  const int bytes = sqlite3_column_bytes(stmt, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(bytes));
}

int MsUntil(StoreClock::time_point deadline) {
  const StoreClock::duration left = deadline - StoreClock::now();
  if (left <= StoreClock::duration::zero()) return 0;
  // Rounded up, so 0.3 ms left gives 1 and not 0, which would mean no waiting at all; capped so
  // that a far deadline does not overflow int.
  return static_cast<int>(std::min<std::int64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(left).count(),
      std::numeric_limits<int>::max()));
}

// A null stmt in the result marks failure, with the text in failure. The handle travels with the
// statement, so the connection stays held for as long as the caller uses it. Without a deadline
// the busy timeout is left as it is.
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

// A returned row counts as success, like SQLITE_DONE. *changes is set only on success, and the
// cache record is ended on every return.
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
        // The continue runs again = false, so a second such error is reported instead of retried.
        // The same cache record covers both tries.
        continue;
      }
      record.End(FailedWriteOutcome(p.handle.db()));
      return Status::Failure(FailureText(p.handle.db()));
    }
    record.End(CommitOutcome(p.handle.db(), pages_before));
    // Read while p still holds the connection, since the count belongs to the connection's latest
    // write.
    if (changes != nullptr) *changes = sqlite3_changes64(p.handle.db());
    return Status();
  }
}

// The group must not be empty. A single write is always settled on return; in a larger group some
// may not be.
void WriteGroup(ConnectionPool& pool, const BeforeWrite& before_write,
                const std::vector<QueuedWrite*>& group) {
  if (group.size() > 1) return StepInsertBatch(pool, before_write, group);
  QueuedWrite* const w = group[0];
  w->status = StepWrite(pool, before_write, w->sql, w->values, w->changes,
                        w->deadline, w->what, w->ip);
  w->settled = true;
}

// On return each write is settled, except after a lock failure: those with time left then keep
// settled and status untouched.
void StepInsertBatch(ConnectionPool& pool, const BeforeWrite& before_write,
                     const std::vector<QueuedWrite*>& batch) {
  const auto alone = [&](QueuedWrite* w) {
    w->status = StepWrite(pool, before_write, w->sql, w->values, w->changes,
                          w->deadline, w->what, w->ip);
    w->settled = true;
  };
  // With deadlines 50 ms and 200 ms away, the transaction waits for the lock at most 50 ms; if it
  // is still busy then, the first write fails and the second stays unsettled.
  StoreClock::time_point earliest = batch[0]->deadline;
  for (const QueuedWrite* w : batch) earliest = std::min(earliest, w->deadline);
  std::string failure;
  bool busy = false;
  {
    // Ended before any insert is written alone.
    UserRowCache::Write record(&pool.Rows(), UserRowCache::Changes::kMessages);
    ConnectionPool::Handle handle = pool.Acquire();
    if (!handle.ok()) {
      record.End(UserRowCache::Outcome::kNothing);
      for (QueuedWrite* w : batch) alone(w);
      return;
    }
    sqlite3* const db = handle.db();
    // Runs one statement of the transaction; on failure keeps its text.
    // Should anything throw inside the transaction, the pool closes the
    // connection, which rolls it back.
    const auto step = [&](std::string_view sql,
                          std::initializer_list<std::string_view> values) {
      if (before_write) before_write();
      // Worked out anew for each statement, so the whole transaction shares one limit instead of
      // each step starting a fresh wait.
      handle.SetBusyTimeout(MsUntil(earliest));
      sqlite3_stmt* stmt = handle.Prepare(sql, &failure);
      if (stmt == nullptr) return false;
      const int rc =
          BindTexts(stmt, values) ? sqlite3_step(stmt) : SQLITE_ERROR;
      if (rc != SQLITE_DONE) {
        // Text and code are taken before the reset below, as later calls on the connection may
        // replace them.
        failure = FailureText(db);
        const int code = sqlite3_errcode(db);
        busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
      }
      sqlite3_reset(stmt);
      // Drops the pointers into the callers' texts, which the statement may outlive.
      sqlite3_clear_bindings(stmt);
      return rc == SQLITE_DONE;
    };
    const int pages_before = PagesWritten(db);
    // IMMEDIATE takes the write lock up front, so a wait for another writer comes before the first
    // insert.
    bool ok = step("BEGIN IMMEDIATE", {});
    for (std::size_t i = 0; ok && i < batch.size(); ++i) {
      ok = step(batch[i]->sql, batch[i]->values);
    }
    if (ok && step("COMMIT", {})) {
      record.End(CommitOutcome(db, pages_before));
      for (QueuedWrite* w : batch) {
        w->status = Status();
        w->settled = true;
      }
      return;
    }
    // Autocommit is off only while a transaction is open: nothing needs undoing if BEGIN failed or
    // SQLite has already rolled back. ROLLBACK goes through step, which can overwrite failure and
    // busy, so the first error is saved around it.
    if (!sqlite3_get_autocommit(db)) {
      const std::string kept = failure;
      const bool kept_busy = busy;
      // Should even that fail, the pool closes the connection, which rolls
      // the transaction back.
      (void)step("ROLLBACK", {});
      failure = kept;
      busy = kept_busy;
    }
    // A transaction that waited for the lock committed nothing; of another
    // failure (the disk) that is not sure.
    record.End(busy ? UserRowCache::Outcome::kNothing
                    : UserRowCache::Outcome::kUnknown);
  }
  // The lock is held elsewhere: writing each alone now would make each
  // wait its own time-out in turn.
  if (busy) {
    const StoreClock::time_point now = StoreClock::now();
    for (QueuedWrite* w : batch) {
      if (now >= w->deadline) {
        w->status = Status::Failure(failure);
        w->settled = true;
      }
    }
    return;
  }
  // On its own, each write gets its own status, so one bad insert does not fail the rest.
  for (QueuedWrite* w : batch) alone(w);
}

// A null stmt means no row or a failure; only the failure is printed. Otherwise the statement
// stands on its first row, readable while the returned value keeps the connection.
Prepared FirstRow(ConnectionPool& pool, std::string_view sql,
                  std::initializer_list<std::string_view> values) {
  Prepared p = Prepare(pool, sql, values);
  if (p.stmt == nullptr) {
    PrintFailure(p.failure);
    return p;
  }
  const int rc = sqlite3_step(p.stmt);
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) PrintFailure(FailureText(p.handle.db()));
    p.stmt = nullptr;
  }
  return p;
}

// A running count of pages the connection has written, not reset here, so only the difference
// between two readings tells anything; -1 means it could not be read.
int PagesWritten(sqlite3* db) {
  int current = 0;
  int highest = 0;
  if (sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest,
                        0) != SQLITE_OK) {
    return -1;
  }
  return current;
}

// Readings of 40 and then 43 mean a commit wrote pages; 40 and 40 mean the statement changed
// nothing, as with an update that matches no row.
UserRowCache::Outcome CommitOutcome(sqlite3* db, int pages_before) {
  const int pages_after = PagesWritten(db);
  if (pages_before < 0 || pages_after < 0) {
    return UserRowCache::Outcome::kUnknown;
  }
  return pages_after != pages_before ? UserRowCache::Outcome::kOneCommit
                                     : UserRowCache::Outcome::kNothing;
}

// Must run before another call on the connection replaces its error code. The listed codes mean
// the write was refused or undone; after others, such as an I/O error, it is unsure what reached
// the file.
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
