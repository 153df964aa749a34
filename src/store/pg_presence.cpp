/*
 * Gathers client sightings in memory and writes them to a table shared by several servers. Record
 * passes an address through take, which drops repeats that come too soon and queues the rest in
 * pending_; Flush, called by the flusher thread, by list and by the destructor, empties that queue
 * into one statement. With a zero flush interval the queue stays empty and Record writes directly.
 * Both paths go through write, which also expires old rows, and both call forget on failure. mu_
 * guards the shared maps and counters and is released before a statement runs.
 */
#include "store/pg_presence.h"

#include <postgresql/libpq-fe.h>

#include <algorithm>
#include <utility>

#include "util/output.h"
#include "store/pg_statements.h"

namespace parley {

PgPresence::PgPresence(PgConnectionPool* pool, Options options,
                       std::function<Clock::time_point()> now)
    : pool_(pool),
      options_(options),
      now_(std::move(now)) {
  {
    MutexLock lock(&mu_);
    last_sweep_ = now_();
  }
  if (options_.flush_interval.count() > 0) {
    // Started last, once last_sweep_ is set, because the thread may reach write at once.
    flusher_ = std::thread([this] { flushLoop(); });
  }
}

PgPresence::~PgPresence() {
  {
    // stopping_ is set under mu_ so that the flusher can't miss it between its check and its wait.
    // The join comes before the last flush, which picks up whatever the thread left queued.
    MutexLock lock(&mu_);
    stopping_ = true;
    stop_.NotifyAll();
  }
  if (flusher_.joinable()) flusher_.join();
  (void)Flush();
}

void PgPresence::flushLoop() {
  MutexLock lock(&mu_);
  while (!stopping_) {
    stop_.WaitUntil(&mu_, Clock::now() + options_.flush_interval);
    if (stopping_ || pending_.empty()) continue;
    // Flush locks mu_ itself, so the loop has to let go of it for the call.
    MutexUnlock unlocked(&mu_);
    (void)Flush();
  }
}

void PgPresence::CreateTable() {
  PgConnectionPool::Handle handle = pool_->Acquire();
  if (!handle.ok()) return;
  std::string failure;
  (void)handle.ExecText(kPgCreatePresence, &failure);
}

bool PgPresence::take(std::string_view ip, Clock::time_point now) {
  MutexLock lock(&mu_);
  auto [it, added] = taken_.try_emplace(std::string(ip), now);
  if (!added) {
    // A dropped sighting leaves the stored time alone. If an address is taken at 5.0 s, one at 5.4
    // s is dropped and one at 6.0 s is taken; moving the time on each drop would keep a busy
    // client from being written again.
    if (now - it->second < kMinWriteInterval) return false;
    it->second = now;
  }
  if (options_.flush_interval.count() > 0) pending_.insert(it->first);
  return true;
}

// Clears the hold on addresses whose write failed, so that their next sighting is taken at once
// instead of being dropped as a repeat.
void PgPresence::forget(const std::vector<std::string>& ips) {
  MutexLock lock(&mu_);
  for (const std::string& ip : ips) taken_.erase(ip);
}

bool PgPresence::write(const PgStatement& statement,
                       std::initializer_list<PgParam> params,
                       std::int64_t count) {
  const Clock::time_point now = now_();
  bool sweep = false;
  {
    MutexLock lock(&mu_);
    // last_sweep_ moves forward under the lock, before the statement runs, so of several threads
    // writing at once just one runs the expiry for this window.
    if (now - last_sweep_ >= kWindow) {
      sweep = true;
      last_sweep_ = now;
      // Only the times that still hold a sighting back are kept.
      std::erase_if(taken_, [now](const auto& entry) {
        return now - entry.second >= kMinWriteInterval;
      });
    }
  }
  PgConnectionPool::Handle handle = pool_->Acquire();
  std::string failure = handle.ok() ? std::string() : handle.failure();
  bool written =
      handle.ok() && handle.Exec(statement, params, &failure).has_value();
  if (written && sweep) {
    written = handle.Exec(kPgPresenceExpire, {}, &failure).has_value();
  }
  if (!written) {
    PrintFailure(failure);
    return false;
  }
  MutexLock lock(&mu_);
  writes_ += count;
  return true;
}

bool PgPresence::Record(std::string_view ip) {
  // True here means the sighting was held back as a repeat, not that a write took place.
  if (!take(ip, now_())) return true;
  if (options_.flush_interval.count() > 0) return true;
  if (write(kPgPresenceRecord, {PgParam::Bytes(ip)}, 1)) return true;
  forget({std::string(ip)});
  return false;
}

bool PgPresence::Flush() {
  std::vector<std::string> ips;
  {
    MutexLock lock(&mu_);
    if (pending_.empty()) return true;
    ips.reserve(pending_.size());
    for (auto it = pending_.begin(); it != pending_.end();) {
      // The iterator steps on before its node is extracted, so it stays valid, and the string is
      // moved out of the set rather than copied.
      ips.push_back(std::move(pending_.extract(it++).value()));
    }
  }
  // Every flush locks its rows in one order, so that flushes of several
  // servers at once wait for each other instead of deadlocking.
  std::sort(ips.begin(), ips.end());
  const std::string array = PgByteaArray(ips);
  if (write(kPgPresenceRecordMany, {PgParam::Bytes(array)},
            static_cast<std::int64_t>(ips.size()))) {
    return true;
  }
  // The addresses have already left pending_ and are not queued again; the next sighting of each
  // one brings it back.
  forget(ips);
  return false;
}

std::optional<std::vector<PgPresence::Present>> PgPresence::List() {
  return list(std::nullopt);
}

std::optional<std::vector<PgPresence::Present>> PgPresence::TEST_ListAt(
    std::string_view now) {
  return list(now);
}

std::int64_t PgPresence::TEST_WriteCount() {
  MutexLock lock(&mu_);
  return writes_;
}

// A failed flush does not stop the listing, which can still return the rows already stored.
std::optional<std::vector<PgPresence::Present>> PgPresence::list(
    std::optional<std::string_view> at) {
  (void)Flush();
  PgConnectionPool::Handle handle = pool_->Acquire();
  std::string failure = handle.ok() ? std::string() : handle.failure();
  std::optional<PgResult> result;
  if (handle.ok()) {
    result = handle.Exec(
        kPgPresenceList,
        {at.has_value() ? PgParam::Text(*at) : PgParam::Null()}, &failure);
  }
  if (!result.has_value()) {
    PrintFailure(failure);
    return std::nullopt;
  }
  const PGresult* const r = result->get();
  const int rows = PQntuples(r);
  std::vector<Present> present;
  present.reserve(static_cast<std::size_t>(rows));
  // An address with several user rows comes once per row: the first row
  // seen makes its entry, a lower id later replaces the name.
  std::unordered_map<std::string_view, std::pair<std::size_t, std::int64_t>>
      entry_of;
  entry_of.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    // The map keeps this view as its key without copying the bytes, so result has to outlive
    // entry_of.
    const std::string_view ip = PgBytes(r, row, 0);
    const bool named = !PQgetisnull(r, row, 1);
    // A null name comes from the left join finding no user row, so it is the address's only row
    // and the 0 is not compared with a real id.
    const std::int64_t id = named ? PgInteger(r, row, 2) : 0;
    auto [it, added] = entry_of.try_emplace(ip, present.size(), id);
    if (added) {
      present.push_back({std::string(ip), named ? std::string(PgBytes(r, row, 1))
                                                : std::string()});
    } else if (named && id < it->second.second) {
      // Rows with ids 7, 3 and 5 for one address end with the name of id 3: 3 replaces 7, then 5
      // is not lower. The id is updated along with the name so that later rows compare against the
      // current holder.
      it->second.second = id;
      present[it->second.first].name = std::string(PgBytes(r, row, 1));
    }
  }
  return present;
}

}  // namespace parley
