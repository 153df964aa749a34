// Running statements on a pooled connection: binding, preparing with a
// deadline, stepping a write, writing a group of inserts in one
// transaction. Internal to store/.
#ifndef PARLEY_STORE_STATEMENT_H_
#define PARLEY_STORE_STATEMENT_H_

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection_pool.h"
#include "store/status.h"
#include "store/write_queue.h"

namespace parley {

using StoreClock = std::chrono::steady_clock;

// Called before each write statement, inside the gate; a test seam (empty in production: tests make it throw or wait).
using BeforeWrite = std::function<void()>;

// Binds `values` as text to placeholders 1, 2, ... The texts must stay alive
// until the statement is reset. False when SQLite refuses one.
bool BindTexts(sqlite3_stmt* stmt,
               std::initializer_list<std::string_view> values);

// Column `column` of the current row as text; "" for NULL.
std::string ColumnText(sqlite3_stmt* stmt, int column);

// The milliseconds left until `deadline`, rounded up; 0 once it has passed.
int MsUntil(StoreClock::time_point deadline);

// A connection with one statement prepared and bound, or the failure text of
// the first of those steps that failed (stmt == nullptr).
struct Prepared {
  ConnectionPool::Handle handle;
  sqlite3_stmt* stmt = nullptr;
  std::string failure;
};

// Takes a connection from `pool` and prepares and binds `sql` on it. With a
// deadline, the statement (and preparing it, which on a new connection
// reads the schema) waits for a lock held elsewhere only until then.
Prepared Prepare(ConnectionPool& pool, std::string_view sql,
                 std::initializer_list<std::string_view> values,
                 std::optional<StoreClock::time_point> deadline = std::nullopt);

// Prepares `sql` as Prepare does and steps to its first row: the statement
// positioned on that row, or stmt == nullptr when there is none or the
// query failed (printed as one failure line).
Prepared FirstRow(ConnectionPool& pool, std::string_view sql,
                  std::initializer_list<std::string_view> values);

// Runs one write statement to completion, waiting for a lock held elsewhere
// until `deadline` at most (once without waiting when it has passed),
// after calling `before_write` (when set). The caller holds the gate for a
// write (which covers preparing too: preparing on a new connection reads
// the schema). Sets *changes (if given)
// on success. A write refused because the file was renamed over
// (SQLITE_READONLY_DBMOVED) is tried once more on a new connection when
// the pool reopens (ConnectionPool::Reopen).
// The write is recorded in the pool's UserRowCache as one that may change
// `what` (the rows of address `ip` for kUserRows).
Status StepWrite(ConnectionPool& pool, const BeforeWrite& before_write,
                 std::string_view sql,
                 std::initializer_list<std::string_view> values,
                 std::int64_t* changes, StoreClock::time_point deadline,
                 UserRowCache::Changes what, std::string_view ip = {});

// WriteQueue's writer of a group: one write with StepWrite, several
// (message inserts) with StepInsertBatch; settles each.
void WriteGroup(ConnectionPool& pool, const BeforeWrite& before_write,
                const std::vector<QueuedWrite*>& group);

// Writes `batch` (message inserts, two or more) in one transaction, one
// statement each in order, waiting for the file's lock no longer than the
// earliest deadline among them, and settles each: all succeed at the
// commit. When the lock is held elsewhere, those whose deadline has passed
// fail with that text and the others stay unsettled (for the next group);
// on any other failure the transaction is rolled back and each is written
// alone with StepWrite. The caller holds the gate for a write.
void StepInsertBatch(ConnectionPool& pool, const BeforeWrite& before_write,
                     const std::vector<QueuedWrite*>& batch);

// How many pages the connection has written to its files so far
// (SQLITE_DBSTATUS_CACHE_WRITE); -1 when not known.
int PagesWritten(sqlite3* db);
// How a write transaction that committed on `db` ended, `pages_before`
// being PagesWritten when it began: a commit that changed the file wrote
// its first page at least (with the change counter), one that changed
// nothing wrote none (an UPDATE to the values a row holds changes a row
// and no page).
UserRowCache::Outcome CommitOutcome(sqlite3* db, int pages_before);
// How a write statement that failed with the last error of `db` ended: a
// refusal (a constraint, a lock, a read-only file) commits nothing; of
// anything else it is not known.
UserRowCache::Outcome FailedWriteOutcome(sqlite3* db);

}  // namespace parley

#endif  // PARLEY_STORE_STATEMENT_H_
