/*
 * Holds the user rows and the listing count read last, each with its state, and answers from them
 * when asked for the same state. RowsFor tries the kept rows, then joins a flight keyed by state,
 * where one caller reads and the others take its result; mu_ is not held during that read.
 */
#include "store/kept_reads.h"

#include <utility>

namespace parley {

bool KeptReads::Replaces(const StoreState& read, const StoreState* kept) {
  if (!read.known) return false;
  // Change numbers are compared only within one source: with 9 kept, a read at 8 is dropped, while
  // one at 9, or at any number from another source, replaces it.
  return kept == nullptr || !kept->known ||
         read.source[0] != kept->source[0] ||
         read.source[1] != kept->source[1] || read.change >= kept->change;
}

std::shared_ptr<const UserRows> KeptReads::RowsIn(const StoreState& state) {
  MutexLock lock(&mu_);
  if (rows_ != nullptr && rows_->state.SameAs(state)) return rows_;
  return nullptr;
}

std::shared_ptr<const UserRows> KeptReads::LatestRows() {
  MutexLock lock(&mu_);
  return rows_;
}

void KeptReads::KeepRows(std::shared_ptr<const UserRows> rows) {
  MutexLock lock(&mu_);
  if (Replaces(rows->state, rows_ != nullptr ? &rows_->state : nullptr)) {
    rows_ = std::move(rows);
  }
}

std::shared_ptr<const UserRows> KeptReads::RowsFor(
    const StoreState& state,
    const std::function<std::shared_ptr<const UserRows>()>& read) {
  if (std::shared_ptr<const UserRows> kept = RowsIn(state)) return kept;
  if (!state.known) return read();
  auto call = rows_flight_.Join(state);
  if (!call.leader()) {
    if (const auto& shared = call.Wait()) return *shared;
    return read();  // the leader's read failed
  }
  // Kept by a flight that ended just before this one opened.
  if (std::shared_ptr<const UserRows> kept = RowsIn(state)) {
    call.Finish(kept);
    return kept;
  }
  std::shared_ptr<const UserRows> rows = read();
  if (rows == nullptr) return nullptr;  // the followers read for themselves
  // Kept before the flight ends, so that a caller leading the next flight finds these rows in its
  // second look and does not read again.
  KeepRows(rows);
  call.Finish(rows);
  return rows;
}

std::optional<KeptReads::Count> KeptReads::LatestCount() {
  MutexLock lock(&mu_);
  return count_;
}

std::optional<std::int64_t> KeptReads::CountIn(const StoreState& state) {
  MutexLock lock(&mu_);
  if (count_.has_value() && count_->state.SameAs(state)) return count_->count;
  return std::nullopt;
}

void KeptReads::KeepCount(const StoreState& state, std::int64_t count) {
  MutexLock lock(&mu_);
  if (Replaces(state, count_.has_value() ? &count_->state : nullptr)) {
    count_ = Count{state, count};
  }
}

}  // namespace parley
