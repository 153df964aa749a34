/*
 * Decides whether user rows read earlier still hold by comparing how far the file's counter moved
 * with the commits recorded here. Writes report through BeginWrite and EndWrite; a reader then
 * calls Advance with its state, which moves the anchor and drops what may have changed. Lookups
 * and Puts do nothing unless the caller's state equals the anchor, so a reader whose state was
 * left behind cannot mix in its rows.
 */
#include "store/user_rows.h"

#include <utility>

namespace parley {

UserRowCache::Write::Write(UserRowCache* cache, Changes changes,
                           std::string_view ip)
    : cache_(cache), changes_(changes), ip_(ip) {
  cache_->BeginWrite();
}

UserRowCache::Write::~Write() {
  if (!ended_) cache_->EndWrite(changes_, ip_, Outcome::kUnknown);
}

void UserRowCache::Write::End(Outcome outcome) {
  if (ended_) return;
  ended_ = true;
  cache_->EndWrite(changes_, ip_, outcome);
}

void UserRowCache::BeginWrite() {
  MutexLock lock(&mu_);
  ++writing_;
}

void UserRowCache::EndWrite(Changes changes, std::string_view ip,
                            Outcome outcome) {
  MutexLock lock(&mu_);
  --writing_;
  // Once unknown_ is set, further commits need no counting: the next Advance to a new state drops
  // every entry anyway and resets the record.
  if (outcome == Outcome::kNothing || unknown_) return;
  if (outcome == Outcome::kUnknown || changes == Changes::kAnything) {
    unknown_ = true;
    return;
  }
  // Message commits count too, since they move the file's counter although no entry goes stale.
  ++commits_;
  if (changes != Changes::kUserRows) return;
  rows_changed_ = true;
  if (changed_.size() >= kMaxChanged) {
    unknown_ = true;
    return;
  }
  changed_.emplace(ip);
}

bool UserRowCache::Advance(const StoreState& state) {
  if (!state.known) return false;
  MutexLock lock(&mu_);
  if (capacity_ == 0) return false;
  if (anchor_.SameAs(state)) return true;
  const bool same_file = anchor_.known &&
                         anchor_.source[0] == state.source[0] &&
                         anchor_.source[1] == state.source[1];
  // The counter is the header's four bytes, and wraps.
  const std::uint32_t ahead =
      static_cast<std::uint32_t>(state.change - anchor_.change);
  // The difference is taken modulo 2^32: from 4294967295 to 1 it is 2, a step forward, while from
  // 10 to 9 it is 4294967295, a step back.
  if (same_file && ahead >= 0x80000000u) return false;  // an older state
  // A write under way may have committed before the caller's transaction
  // began without being recorded yet.
  if (writing_ > 0) return false;
  // With the anchor at 7 and two commits recorded, state 9 keeps all but the changed addresses;
  // state 10 includes a commit from elsewhere, so everything goes.
  if (same_file && !unknown_ && ahead == commits_) {
    for (const std::string& ip : changed_) {
      if (const auto it = entries_.find(ip); it != entries_.end()) {
        bytes_ -= kEntryCost + ip.size() + it->second.name.size() +
                  it->second.zone.size();
        entries_.erase(it);
      }
    }
    // A changed user row may give an address a second row or take one away, so the answer must be
    // read again.
    if (rows_changed_) several_.reset();
  } else {
    clearLocked();
  }
  anchor_ = state;
  commits_ = 0;
  unknown_ = false;
  rows_changed_ = false;
  changed_.clear();
  return true;
}

std::optional<UserRowCache::Entry> UserRowCache::Find(const StoreState& state,
                                                      const std::string& ip) {
  MutexLock lock(&mu_);
  if (!anchor_.SameAs(state)) return std::nullopt;
  const auto it = entries_.find(ip);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void UserRowCache::FindNames(const StoreState& state,
                             const std::vector<std::string>& ips,
                             std::vector<std::string>* names,
                             std::vector<bool>* kept) {
  MutexLock lock(&mu_);
  if (!anchor_.SameAs(state)) return;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    const auto it = entries_.find(ips[i]);
    if (it == entries_.end()) continue;
    (*names)[i] = it->second.name;
    (*kept)[i] = true;
  }
}

void UserRowCache::Put(const StoreState& state, const std::string& ip,
                       Entry entry) {
  if (ip.size() + entry.name.size() > kMaxEntryBytes) return;
  if (ip.size() + entry.name.size() + entry.zone.size() > kMaxEntryBytes) {
    // A long zone name alone does not cost the entry: the name stays, and zone_known says that the
    // zone was not kept.
    entry.zone_known = false;
    entry.zone = std::string();
  }
  const std::size_t cost =
      kEntryCost + ip.size() + entry.name.size() + entry.zone.size();
  MutexLock lock(&mu_);
  if (!anchor_.SameAs(state)) return;
  if (const auto it = entries_.find(ip); it != entries_.end()) {
    bytes_ -= kEntryCost + ip.size() + it->second.name.size() +
              it->second.zone.size();
    entries_.erase(it);
  }
  if (cost > capacity_) return;
  // Emptying the cache makes room for certain, as the cost alone was just found to fit.
  if (bytes_ + cost > capacity_) clearLocked();
  bytes_ += cost;
  entries_.emplace(ip, std::move(entry));
}

void UserRowCache::clearLocked() {
  entries_.clear();
  bytes_ = 0;
  several_.reset();
}

std::optional<bool> UserRowCache::SeveralRows(const StoreState& state) {
  MutexLock lock(&mu_);
  if (!anchor_.SameAs(state)) return std::nullopt;
  return several_;
}

void UserRowCache::PutSeveralRows(const StoreState& state, bool several) {
  MutexLock lock(&mu_);
  if (anchor_.SameAs(state)) several_ = several;
}

void UserRowCache::SetCapacity(std::size_t bytes) {
  MutexLock lock(&mu_);
  capacity_ = bytes;
  // An unknown anchor equals no state, so Find and Put refuse until an Advance sets a new one.
  anchor_ = StoreState();
  clearLocked();
}

std::size_t UserRowCache::TEST_Size() {
  MutexLock lock(&mu_);
  return entries_.size();
}

}  // namespace parley
