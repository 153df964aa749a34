// PgConnectionPool: libpq connections to one PostgreSQL database, opened on
// demand and kept for reuse with their prepared statements.
#ifndef PARLEY_STORE_PG_CONNECTION_POOL_H_
#define PARLEY_STORE_PG_CONNECTION_POOL_H_

#include <postgresql/libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/idle_pool.h"
#include "store/timing.h"

namespace parley {

// One statement of the PostgreSQL store: a fixed text with positional
// parameters ($1, $2, ...), whose types its casts give, prepared under
// `name` on each connection at its first use there.
struct PgStatement {
  std::string_view name;
  std::string_view sql;
};

// One value bound to a placeholder. Texts of the store go as bytea, in
// binary, so that every byte passes (NUL included); numbers go as text.
struct PgParam {
  std::string_view value;
  bool binary = true;
  bool null = false;

  static PgParam Bytes(std::string_view bytes) { return {bytes, true, false}; }
  static PgParam Text(std::string_view text) { return {text, false, false}; }
  static PgParam Null() { return {std::string_view(), false, true}; }
};

struct PgResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
// A statement's result, owned; independent of the connection it came from.
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

// A column's value as its bytes (binary results: bytea as it is stored).
// Valid as long as the result.
std::string_view PgBytes(const PGresult* result, int row, int column);

// A binary integer column's value (int2, int4 or int8).
std::int64_t PgInteger(const PGresult* result, int row, int column);

// The elements of a one-dimensional bigint[] in the server's binary form
// (an empty array has no dimension), into *values. False for anything else
// (a NULL element, another type, bytes that do not add up).
bool PgIntegerArray(std::string_view bytes, std::vector<std::int64_t>* values);

// A one-dimensional bytea[] in the server's binary form, for a parameter
// of that type.
std::string PgByteaArray(const std::vector<std::string>& elements);

// The text of a failure as one line: the server's primary message when the
// result carries one, else libpq's message for the result or for `conn`,
// with its line breaks (and the tabs after them) turned into blanks.
std::string PgFailureText(const PGconn* conn, const PGresult* result);

// PgConnectionPool hands out connections to the database that `conninfo` (a
// libpq connection string or URI) names. A connection is opened when one is
// asked for and none is idle; each new one gets connect_timeout=5,
// application_name=parley and "-c lock_timeout=<wait>" unless `conninfo`
// sets them, and drops the server's notices (nothing is written to standard
// error). Every statement asks for binary results.
//
// Direct or through a pooler. Opened directly on the database server, a
// connection keeps its statements prepared under their names (a short
// statement parsed and planned anew costs a quarter to three quarters
// more). Through a pooler (PgBouncer) in transaction mode, each
// transaction may run on another database connection, so:
//  - a pooler that refuses "options" in the startup packet is asked
//    without them, from then on;
//  - a connection whose cancel key names another process than the one
//    that runs its statements (pg_backend_pid(), asked once at the open)
//    is pooled: each statement is sent unnamed (parsed with its values),
//    and one outside a transaction goes in a pipeline with
//    set_config('lock_timeout', <wait>, true) before it, one transaction up
//    to its sync; a text that begins a transaction (ExecText) sets the
//    same first. So the lock time-out holds for every transaction in every
//    pool mode, and nothing outlives the transaction that made it.
//
// An idle connection is tested before it is handed out, without waiting:
// one on which the server sent anything meanwhile (as it does when it ends
// the session, on a restart) is dropped, and the next idle one or a new one
// is taken.
// A connection is dropped, not pooled, when it is returned broken or
// inside a transaction. At most options.max_idle returned connections stay
// open. At most options.max_open are open at once; past that Acquire waits
// up to options.wait for one to be returned, then fails.
//
// Thread-safe. Lock rules:
//  (1) The idle and open connections are an IdlePool's (idle_pool.h, a
//      leaf lock).
//  (2) A connection belongs to one Handle at a time; only that Handle's
//      thread uses it. A thread never holds two Handles of one pool (a
//      wait for the second could wait on itself).
class PgConnectionPool {
 public:
  struct Options {
    // Every connection opened is kept (max_idle == max_open): opening one
    // costs the database server a process start, milliseconds of its CPU,
    // which with fewer kept than the requests at once became most of a
    // post's cost.
    std::size_t max_idle = 32;
    std::size_t max_open = 32;
    // The longest wait for a free connection, and every connection's
    // lock_timeout: how long a statement waits for a lock held elsewhere.
    std::chrono::milliseconds wait = LockWait();
  };

  // One open connection.
  struct Connection {
    PGconn* conn = nullptr;
    // Through a pooler: no statement outlives its transaction, and each
    // transaction sets its own lock_timeout (lock_timeout below).
    bool pooled = false;
    std::string lock_timeout;  // the wait in ms, as text
    bool broken = false;       // in a state no later statement can use
    // The statements prepared on this connection, by name (never pooled).
    std::unordered_set<std::string_view> prepared;
    std::uint64_t generation = 0;  // the pool's, never renewed
    ~Connection();                 // closes conn
  };

  // A connection taken from the pool, put back when the Handle is
  // destroyed. A Handle whose open failed holds no connection and carries
  // the failure text instead. Must not outlive its pool.
  class Handle : public PoolHandle<Connection> {
   public:
    Handle(Handle&& other) noexcept = default;

    // REQUIRES: ok().
    PGconn* conn() const;

    // Runs `statement` (preparing it first on this connection, once; on a
    // pooled connection unnamed, see above) with `params` bound in order.
    // Returns the result, or nothing with the failure text in *failure.
    // REQUIRES: ok().
    std::optional<PgResult> Exec(const PgStatement& statement,
                                 std::initializer_list<PgParam> params,
                                 std::string* failure);
    // As Exec, for a text without parameters sent as it stands (it may hold
    // several statements, run as one implicit transaction unless it opens
    // one itself); the result is the last statement's.
    std::optional<PgResult> ExecText(std::string_view sql,
                                     std::string* failure);

    // Whether the connection goes through a pooler. REQUIRES: ok().
    bool pooled() const;

   private:
    friend class PgConnectionPool;
    using PoolHandle::PoolHandle;
    std::optional<PgResult> finish(PGresult* result, std::string* failure);
    // Exec on a pooled connection: `sql` unnamed with its n values.
    std::optional<PgResult> execPooled(std::string_view sql, std::size_t n,
                                       const char* const* values,
                                       const int* lengths, const int* formats,
                                       std::string* failure);
  };

  // Connections taken from the pool and not yet given back (for metrics):
  // a reading, thread-safe.
  std::int64_t InUse() const { return connections_.InUse(); }

  // Opens nothing yet.
  explicit PgConnectionPool(std::string conninfo, Options options);
  explicit PgConnectionPool(std::string conninfo)
      : PgConnectionPool(std::move(conninfo), Options()) {}
  // Closes the idle connections. REQUIRES: no Handle outstanding.
  ~PgConnectionPool();
  PgConnectionPool(const PgConnectionPool&) = delete;
  PgConnectionPool& operator=(const PgConnectionPool&) = delete;

  // A tested idle connection, or a newly opened one. On an open failure the
  // Handle carries the failure; the next Acquire tries again.
  Handle Acquire();

  // Closes every idle connection. Connections in use stay open and are
  // pooled again when their Handles are destroyed.
  void Close() { connections_.Close(); }

  // The number of idle, and of open, connections (for tests).
  std::size_t TEST_IdleCount() { return connections_.IdleCount(); }
  std::size_t TEST_OpenCount() { return connections_.OpenCount(); }

 private:
  std::unique_ptr<Connection> open(std::string* failure);

  // Constant after construction.
  const std::string conninfo_;
  const Options options_;
  // The server refused "options" in the startup packet (a pooler): set
  // once, never cleared.
  std::atomic<bool> options_refused_{false};
  IdlePool<Connection> connections_;
};

}  // namespace parley

#endif  // PARLEY_STORE_PG_CONNECTION_POOL_H_
