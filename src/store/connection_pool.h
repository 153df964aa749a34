// ConnectionPool: SQLite connections to one database file, opened on demand
// and kept for reuse with their prepared statements.
#ifndef PARLEY_STORE_CONNECTION_POOL_H_
#define PARLEY_STORE_CONNECTION_POOL_H_

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/idle_pool.h"
#include "store/store_state.h"
#include "store/timing.h"
#include "store/user_rows.h"
#include "util/mutex.h"

namespace parley {

// The text of the last failure on `db`: SQLite's error message, followed by
// ": " and the operating system's text for the error number when the failure
// is SQLITE_CANTOPEN or an I/O error other than SQLITE_IOERR_NOMEM.
// REQUIRES: db is not in use by another thread.
std::string FailureText(sqlite3* db);

// ConnectionPool hands out connections to the file at `path`. A connection is
// opened when one is asked for and none is idle; every new connection runs the
// busy time-out (the lock wait, store/timing.h, as the pool was made),
// "PRAGMA locking_mode = NORMAL" and "PRAGMA synchronous = NORMAL", in that
// order, and nothing else. At most kMaxIdle returned connections stay open;
// further ones are closed, and so is one returned inside an open transaction.
// There is no limit on the number open at once. Owned by Database.
//
// Thread-safe. Lock rules:
//  (1) The idle connections are an IdlePool's (idle_pool.h, a leaf lock).
//  (2) mu_ guards lock_fd_ alone and is a leaf lock too.
//  (3) A connection belongs to one Handle at a time; only that Handle's
//      thread uses it.
class ConnectionPool {
 public:
  static constexpr std::size_t kMaxIdle = 2;

  // One open connection and the statements prepared on it, keyed by their
  // text.
  struct Connection {
    sqlite3* db = nullptr;
    std::map<std::string, sqlite3_stmt*, std::less<>> statements;
    // What Handle::State last found on this connection: the state, and
    // SQLite's data version of the file when it was read.
    StoreState state;
    unsigned state_version = 0;
    bool state_seen = false;
    // The identity of the file this connection has open, once learnt.
    bool file_known = false;
    std::uint64_t file[2] = {0, 0};
    // The pool's generation when it was opened (see Reopen).
    std::uint64_t generation = 0;
    ~Connection();  // finalizes the statements and closes db
  };

  // A connection taken from the pool, put back when the Handle is destroyed
  // (after every statement handed out by Prepare has been reset and its
  // bindings cleared). A Handle whose open failed holds no connection and
  // carries the failure text instead. Must not outlive its pool.
  class Handle : public PoolHandle<Connection> {
   public:
    Handle(Handle&& other) noexcept = default;
    ~Handle();

    // REQUIRES: ok().
    sqlite3* db() const { return connection_->db; }

    // The connection's statement for `sql`, prepared (persistent) on its
    // first use on this connection. Returns nullptr on failure, with the
    // failure text in *failure. REQUIRES: ok().
    sqlite3_stmt* Prepare(std::string_view sql, std::string* failure);

    // Sets how long the statements run through this Handle from now on wait
    // for a lock held elsewhere: `ms`, or not at all when 0 or less. The
    // connection is back at the pool's busy time-out when it returns.
    // REQUIRES: ok().
    void SetBusyTimeout(int ms);

    // The state of the file (store_state.h) that the read transaction open
    // on this connection reads. SQLite's data version of the file, which
    // moves whenever this connection commits or finds at the start of a
    // transaction that another connection has changed the file, tells
    // whether the state found last on this connection still holds; only
    // otherwise is the header read, through SQLite's own file handle (a
    // second descriptor of the file, once closed, would drop SQLite's
    // locks). The file's identity is learnt once, on the first call. Unknown
    // when the file is no rollback-journal database (a WAL one keeps no
    // change counter), when its header or identity cannot be read, or when
    // the file had been moved or deleted before the connection learnt its
    // identity. Learnt once, the identity stays the file's the connection
    // reads, replaced or not, as the state stays that file's.
    // REQUIRES: ok(), and a statement of this Handle stepped to a row and
    // not reset since, so that one read transaction holds the file.
    StoreState State();

   private:
    friend class ConnectionPool;
    Handle(ConnectionPool* owner, std::unique_ptr<Connection> connection,
           std::string failure);

    ConnectionPool* owner_;
    std::vector<sqlite3_stmt*> used_;  // statements to reset on return
    bool busy_timeout_set_ = false;    // to be restored on return
  };

  // Connections taken from the pool and not yet given back (for metrics):
  // a reading, thread-safe.
  std::int64_t InUse() const { return connections_.InUse(); }

  // Opens nothing yet. `path` is a plain file name, never a URI: a '?' in
  // it is part of the name, and so is a leading "file:".
  explicit ConnectionPool(std::string path);
  // Closes the idle connections. REQUIRES: no Handle outstanding.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, or a newly opened one. On an open failure the
  // connection is closed and the Handle carries the failure; the next
  // Acquire tries again. At most every kMovedCheck, the idle connection
  // taken is asked whether its file is still the one at the path: one
  // whose file has been replaced (renamed over) reopens the pool first
  // (Reopen), so that reads follow the file too.
  Handle Acquire() EXCLUDES(mu_);
  static constexpr std::chrono::milliseconds kMovedCheck{100};

  // Takes an exclusive lock (flock) on the side file "<path>.lock",
  // created when absent, and holds it for as long as the pool lives, so
  // that one process alone uses the database file. False when another
  // process holds it. A side file that cannot be opened (a missing or
  // read-only directory) takes nothing and is no obstacle: the database
  // file is then as unusable or unwritable as its directory.
  bool Claim() EXCLUDES(mu_);

  // For a write on `h` that failed with SQLITE_READONLY_DBMOVED: when a
  // file other than the one `h` has open now stands at the path (renamed
  // over it), prints one line saying so, closes the idle connections, makes
  // every connection opened before close when it is returned, and takes the
  // side file's lock anew when the side file was replaced too. Returns
  // whether the write should be tried again on a new connection (also when
  // another thread has reopened the pool since `h` was opened). A file
  // deleted and not replaced is left as it is: a new, empty file in its
  // place would hold no tables.
  bool Reopen(Handle& h) EXCLUDES(mu_);

  // Closes every idle connection. Connections in use stay open and are
  // pooled again when their Handles are destroyed.
  void Close();

  // What is kept of single user rows of the file, with the record of this
  // process's writes to it (every write records itself there).
  UserRowCache& Rows() { return rows_; }

  // The number of idle connections (for tests).
  std::size_t TEST_IdleCount();
  // Replaces the busy time-out of the connections opened from now on and
  // the one that Handle::SetBusyTimeout's connections return with (for
  // tests, which cannot wait 5 s). Call before the store is used, or after
  // Close.
  void TEST_SetBusyTimeout(int ms) { busy_timeout_ms_ = ms; }

 private:
  // Reopen for a connection of the pool.
  bool reopen(const Connection& c) EXCLUDES(mu_);
  std::unique_ptr<Connection> open(std::uint64_t generation,
                                   std::string* failure);

  // Constant after construction.
  const std::string path_;
  // When Acquire next asks whether the file has been replaced, in
  // steady_clock ticks.
  std::atomic<std::int64_t> next_moved_check_{0};
  // The lock wait, or a test's; set before any connection is opened.
  std::atomic<int> busy_timeout_ms_{static_cast<int>(LockWait().count())};
  UserRowCache rows_;  // thread-safe by itself
  // Moves to its next generation each time the pool is reopened on a
  // replaced file; connections of an older one are not kept again.
  IdlePool<Connection> connections_;

  Mutex mu_;
  // The descriptor of the locked side file, -1 when none is held.
  int lock_fd_ GUARDED_BY(mu_) = -1;
};

}  // namespace parley

#endif  // PARLEY_STORE_CONNECTION_POOL_H_
