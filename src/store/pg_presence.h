// PgPresence: which clients any server on the database has seen in the last
// ten seconds, kept in the database's unlogged table `presence`.
#ifndef PARLEY_STORE_PG_PRESENCE_H_
#define PARLEY_STORE_PG_PRESENCE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/pg_connection_pool.h"
#include "store/timing.h"
#include "util/mutex.h"

namespace parley {

// One server's part of the shared presence. A sighting is one row per
// client address, stamped with the database server's clock, so that every
// server reads the same ages.
//
// Each server writes an address at most once a second: a sighting less
// than kMinWriteInterval after this object last took the same address is
// dropped. The sightings taken are written together, one statement per
// flush: a thread of this object's own flushes them every flush_interval,
// and List flushes first, so that a caller sees its own sighting. With a
// flush_interval of 0, Record writes each sighting itself instead. The
// stored time is that of the write: at most kMinWriteInterval before the
// address's last sighting, at most flush_interval after the sighting
// written. So a client that stops polling leaves the list between 9 and
// 10.25 seconds (by default) after its last sighting; one that polls every
// few seconds never does. Another server's sightings show in a list at most
// flush_interval late. Rows older than the window are deleted at most once
// per window, with a flush or a sighting.
//
// Owned by the server; borrows the store's pool, which must outlive it.
// Thread-safe. mu_ is a leaf lock, held only to look up and note the
// sightings, never while a statement runs. The flushing thread ends with
// the object, after a last flush.
class PgPresence {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow = kPresenceWindow;
  static constexpr std::chrono::seconds kMinWriteInterval{1};

  struct Options {
    std::chrono::milliseconds flush_interval{250};
  };

  struct Present {
    std::string ip;
    std::string name;  // as UserNameGet yields it: "" without a user row
  };

  // `now` is this server's monotonic clock, which times the writes only.
  PgPresence(PgConnectionPool* pool, Options options,
             std::function<Clock::time_point()> now = Clock::now);
  explicit PgPresence(PgConnectionPool* pool)
      : PgPresence(pool, Options()) {}
  ~PgPresence();
  PgPresence(const PgPresence&) = delete;
  PgPresence& operator=(const PgPresence&) = delete;

  // Creates the table when absent; failures are discarded unprinted.
  void CreateTable();

  // Records that `ip` was seen now (see the class comment). Returns false
  // when it wrote the sighting itself and that failed; a failure is printed
  // on standard output, by whoever writes.
  bool Record(std::string_view ip) EXCLUDES(mu_);

  // Writes the sightings taken and not yet written. Returns false when that
  // failed (printed); those sightings are then not held back again.
  bool Flush() EXCLUDES(mu_);

  // Each address seen by any server in the last kWindow (an age of exactly
  // kWindow included), once, with its name, in no defined order, after a
  // Flush. nullopt when the list failed (printed).
  std::optional<std::vector<Present>> List() EXCLUDES(mu_);

  // As List, at the database time `now` (a timestamptz text) instead of
  // the database server's now (for tests).
  std::optional<std::vector<Present>> TEST_ListAt(std::string_view now);
  // How many sightings this object has written (for figures).
  std::int64_t TEST_WriteCount() EXCLUDES(mu_);

 private:
  // Whether the sighting is to be written, noting it if so.
  bool take(std::string_view ip, Clock::time_point now) EXCLUDES(mu_);
  // Runs `statement` with `params`, and the expiry when due; prints a
  // failure and returns whether there was none.
  bool write(const PgStatement& statement, std::initializer_list<PgParam> params,
             std::int64_t count) EXCLUDES(mu_);
  void forget(const std::vector<std::string>& ips) EXCLUDES(mu_);
  std::optional<std::vector<Present>> list(std::optional<std::string_view> at);
  void flushLoop() EXCLUDES(mu_);

  PgConnectionPool* const pool_;
  const Options options_;
  const std::function<Clock::time_point()> now_;

  Mutex mu_;
  // When this object last took each address, kept while that holds a
  // sighting back.
  std::unordered_map<std::string, Clock::time_point> taken_ GUARDED_BY(mu_);
  std::unordered_set<std::string> pending_ GUARDED_BY(mu_);  // not written yet
  Clock::time_point last_sweep_ GUARDED_BY(mu_);
  std::int64_t writes_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  CondVar stop_;  // stopping_ was set

  std::thread flusher_;  // runs flushLoop when flush_interval > 0
};

}  // namespace parley

#endif  // PARLEY_STORE_PG_PRESENCE_H_
