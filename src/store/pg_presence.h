// PgPresence: which clients any server on the database has seen in the last
// ten seconds, kept in the database's unlogged table `presence`.
#ifndef PARLEY_STORE_PG_PRESENCE_H_
#define PARLEY_STORE_PG_PRESENCE_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/mutex.h"
#include "store/pg_connection_pool.h"

namespace parley {

// One server's view of the shared presence. A sighting is one row per
// client address, stamped with the database server's clock, so that every
// server reads the same ages. Each server writes an address at most once a
// second: a sighting less than kMinWriteInterval after this object's last
// write of the same address is not written. So the stored time lies at
// most that long before the address's last sighting, and a client that
// stops polling leaves the list between 9 and 10 seconds after its last
// sighting (a polling one, every few seconds, never does). Rows older than
// the window are deleted by Record at most once per window.
//
// Owned by the server; borrows the store's pool, which must outlive it.
// Thread-safe. mu_ is a leaf lock, held only to look up and note the times
// of this server's writes, never while a statement runs.
class PgPresence {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{10};
  static constexpr std::chrono::seconds kMinWriteInterval{1};

  struct Present {
    std::string ip;
    std::string name;  // as UserNameGet yields it: "" without a user row
  };

  // `now` is this server's monotonic clock, which times the writes only.
  explicit PgPresence(PgConnectionPool* pool,
                      std::function<Clock::time_point()> now = Clock::now);
  PgPresence(const PgPresence&) = delete;
  PgPresence& operator=(const PgPresence&) = delete;

  // Creates the table when absent; failures are discarded unprinted.
  void CreateTable();

  // Records that `ip` was seen now (see the class comment). Returns false
  // when the write failed; the failure is printed on standard output.
  bool Record(std::string_view ip) EXCLUDES(mu_);

  // Each address seen by any server in the last kWindow (an age of exactly
  // kWindow included), once, with its name, in no defined order. nullopt on
  // failure (printed).
  std::optional<std::vector<Present>> List();

  // As List, at the database time `now` (a timestamptz text) instead of
  // the database server's now (for tests).
  std::optional<std::vector<Present>> TEST_ListAt(std::string_view now);

 private:
  std::optional<std::vector<Present>> list(std::optional<std::string_view> at);

  PgConnectionPool* const pool_;
  const std::function<Clock::time_point()> now_;

  Mutex mu_;
  // This server's last write of each address, kept while it may still hold
  // a write back.
  std::unordered_map<std::string, Clock::time_point> written_ GUARDED_BY(mu_);
  Clock::time_point last_sweep_ GUARDED_BY(mu_);
};

}  // namespace parley

#endif  // PARLEY_STORE_PG_PRESENCE_H_
