// KeptReads: the last reads of every user row and of the listing's length
// that a store made, each kept with the state it was read in, the reads of
// them that concurrent callers share, and the count of the writes of user
// rows this process made. Each store owns one: a read in a state whose
// result is kept costs no statement, and callers that ask at once share
// one read.
#ifndef PARLEY_STORE_KEPT_READS_H_
#define PARLEY_STORE_KEPT_READS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "store/shared_read.h"
#include "store/store.h"
#include "store/store_state.h"
#include "store/user_rows.h"
#include "util/mutex.h"
#include "util/single_flight.h"

namespace parley {

// A result is kept only for a known state, and replaces the kept one unless
// that was read in a later state of the same database (a slower reader
// must not put back what a faster one replaced). Thread-safe: mu_ is a
// leaf lock; the in-flight read of the rows is a SingleFlight and the
// shared reads SharedReads, whose waiters hold none of these locks.
class KeptReads {
 public:
  KeptReads() = default;
  KeptReads(const KeptReads&) = delete;
  KeptReads& operator=(const KeptReads&) = delete;

  // The rows kept for `state`, else null.
  std::shared_ptr<const UserRows> RowsIn(const StoreState& state)
      EXCLUDES(mu_);
  // The rows kept last, whatever their state; null when none.
  std::shared_ptr<const UserRows> LatestRows() EXCLUDES(mu_);
  void KeepRows(std::shared_ptr<const UserRows> rows) EXCLUDES(mu_);
  // The rows for `state`: the kept ones, else what `read` returns (kept
  // then), read by one caller while the others that want the same state
  // wait for it. `read` returns null on a failure; the callers that waited
  // for it then read for themselves.
  std::shared_ptr<const UserRows> RowsFor(
      const StoreState& state,
      const std::function<std::shared_ptr<const UserRows>()>& read)
      EXCLUDES(mu_);

  // The length counted last and its state; nullopt when none.
  struct Count {
    StoreState state;
    std::int64_t count = 0;
  };
  std::optional<Count> LatestCount() EXCLUDES(mu_);
  // The length kept for `state`.
  std::optional<std::int64_t> CountIn(const StoreState& state) EXCLUDES(mu_);
  void KeepCount(const StoreState& state, std::int64_t count) EXCLUDES(mu_);

  // What one read of the length found.
  struct CountRead {
    bool ok = false;
    std::int64_t count = 0;
    std::string failure;  // the store's text when not ok ("" if printed)
  };
  // How many shared reads of each kind run at once.
  static constexpr int kSharedReads = 2;
  // The result of a call of `read` that begins after this call, made by
  // this caller or another that asked about the same time (SharedRead).
  Store::UserRowsRead SharedRowsRead(
      const std::function<Store::UserRowsRead()>& read) {
    return row_reads_.Get(read);
  }
  CountRead SharedCountRead(const std::function<CountRead()>& read) {
    return count_reads_.Get(read);
  }

  // How many writes of user rows (atomic sections included) this process
  // has ended, successful or not. A read that begins after UserWrites
  // returned n sees every write that n counts.
  std::uint64_t UserWrites() const {
    return user_writes_.load(std::memory_order_acquire);
  }
  void UserWriteEnded() {
    user_writes_.fetch_add(1, std::memory_order_release);
  }

  // How many callers are in the read of the rows for `state` (for tests,
  // which order callers by it).
  int TEST_Reading(const StoreState& state) {
    return rows_flight_.TEST_Joined(state);
  }

 private:
  // Whether a result read in `read` may be kept in place of one kept from
  // `kept` (null: none kept).
  static bool Replaces(const StoreState& read, const StoreState* kept);

  struct SameState {
    bool operator()(const StoreState& a, const StoreState& b) const {
      return a.SameAs(b);
    }
  };

  Mutex mu_;
  std::shared_ptr<const UserRows> rows_ GUARDED_BY(mu_);
  std::optional<Count> count_ GUARDED_BY(mu_);
  SingleFlight<StoreState, std::shared_ptr<const UserRows>, SameState>
      rows_flight_;
  SharedRead<Store::UserRowsRead> row_reads_{kSharedReads};
  SharedRead<CountRead> count_reads_{kSharedReads};
  std::atomic<std::uint64_t> user_writes_{0};
};

}  // namespace parley

#endif  // PARLEY_STORE_KEPT_READS_H_
