/*
 * Keeps a time-ordered list and a hash index into its nodes in step, so that refreshing an address
 * moves its node without a search.
 */
#include "chat/presence_table.h"

namespace parley {

void PresenceTable::Update(std::string_view ip, Clock::time_point now) {
  auto found = index_.find(ip);
  std::list<Entry>::iterator entry;
  if (found == index_.end()) {
    entry = entries_.emplace(entries_.end(), std::string(ip), now);
    // Views the node's own string, not the caller's: splicing moves no node in memory, so key and
    // iterator stay valid.
    index_.emplace(std::string_view(entry->first), entry);
    ++version_;
  } else {
    entry = found->second;
    entry->second = now;
  }
  // Its place: the end, or, with a clock that went back, before the
  // entries seen later than now.
  entries_.splice(entries_.end(), entries_, entry);
  // With times 5 and 9 and now 7, place steps back past 9 and stops at 5, giving 5, 7, 9.
  auto place = entry;
  while (place != entries_.begin() && std::prev(place)->second > now) --place;
  if (place != entry) entries_.splice(place, entries_, entry);
}

std::size_t PresenceTable::Expire(
    const std::function<Clock::time_point()>& now, Clock::duration timeout) {
  std::size_t removed = 0;
  while (!entries_.empty() && now() - entries_.front().second > timeout) {
    // Index first: its key views the string that pop_front destroys.
    index_.erase(std::string_view(entries_.front().first));
    entries_.pop_front();
    ++removed;
    ++version_;
  }
  return removed;
}

void PresenceTable::clear() {
  if (entries_.empty()) return;
  index_.clear();
  entries_.clear();
  ++version_;
}

}  // namespace parley
