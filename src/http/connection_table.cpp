/*
 * Keeps a list of the admitted connections beside a map of how many each address holds, both
 * changed under one mutex so that they agree. Admit adds to both and Leave takes from both, the
 * last Leave waking WaitUntilEmpty. CutAll removes nothing: an entry goes only through Leave.
 */
#include "http/connection_table.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace parley {

ConnectionTable::ConnectionTable(std::size_t cap,
                                 std::vector<std::string> uncapped)
    : cap_(cap), uncapped_(std::move(uncapped)) {}

ConnectionTable::Entry* ConnectionTable::Admit(const std::string& address,
                                               int fd) {
  const bool capped =
      cap_ > 0 && std::find(uncapped_.begin(), uncapped_.end(), address) ==
                      uncapped_.end();
  MutexLock lock(&mu_);
  // A new address starts at 0. With a cap of 2, a third connection finds 2 and is refused, the
  // count unchanged.
  const auto count = per_address_.try_emplace(address, 0).first;
  // With a cap above 0 the count is not a new one here.
  if (capped && count->second >= cap_) return nullptr;
  try {
    entries_.push_front(Entry{address, fd, {}});
  } catch (...) {
    if (count->second == 0) per_address_.erase(count);
    throw;
  }
  // Raised only after the push, which may throw, so a failure has just a fresh zero to remove.
  ++count->second;
  entries_.front().self = entries_.begin();
  return &entries_.front();
}

void ConnectionTable::Leave(Entry* entry) {
  MutexLock lock(&mu_);
  auto it = per_address_.find(entry->address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  // Last use of `entry`: this frees it, and its address was needed above.
  entries_.erase(entry->self);
  if (entries_.empty()) emptied_.NotifyAll();
}

void ConnectionTable::CutAll() {
  MutexLock lock(&mu_);
  for (const Entry& entry : entries_) ::shutdown(entry.fd, SHUT_RDWR);
}

bool ConnectionTable::WaitUntilEmpty(std::optional<Clock::time_point> until) {
  MutexLock lock(&mu_);
  // Tested again after each wake-up; an empty table returns true even past the deadline.
  while (!entries_.empty()) {
    if (!until) {
      emptied_.Wait(&mu_);
    } else if (Clock::now() < *until) {
      emptied_.WaitUntil(&mu_, *until);
    } else {
      return false;
    }
  }
  return true;
}

std::size_t ConnectionTable::size() const {
  MutexLock lock(&mu_);
  return entries_.size();
}

std::size_t ConnectionTable::CountOf(const std::string& address) const {
  MutexLock lock(&mu_);
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

}  // namespace parley
