// PresenceTable: the client addresses seen lately, each with the time it
// was last seen, kept in the order of those times.
#ifndef PARLEY_CHAT_PRESENCE_TABLE_H_
#define PARLEY_CHAT_PRESENCE_TABLE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace parley {

// An entry is added or refreshed in constant time, and a cleanup costs the
// entries it removes (and one look at the first that stays), not the size
// of the table: the entries are kept oldest first. Iteration yields
// (address, last seen) pairs in that order.
// Not thread-safe: Server guards it with mu.
class PresenceTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Entry = std::pair<const std::string, Clock::time_point>;
  using const_iterator = std::list<Entry>::const_iterator;

  PresenceTable() = default;
  PresenceTable(const PresenceTable&) = delete;
  PresenceTable& operator=(const PresenceTable&) = delete;

  // Records `ip` as seen at `now`: a new entry, or the old one with the
  // new time, in its place by time (the end, with a clock that does not go
  // back).
  void Update(std::string_view ip, Clock::time_point now);
  // Visits the entries oldest first, reading the clock anew for each, and
  // removes each one older than `timeout` (an entry exactly that old
  // stays); stops at the first that stays, since every later entry was
  // seen no earlier and so is no older at that reading. Returns how many it
  // removed.
  std::size_t Expire(const std::function<Clock::time_point()>& now,
                     Clock::duration timeout);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t count(std::string_view ip) const { return index_.count(ip); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  void clear();

  // Moves whenever an address is added or removed, never otherwise: two
  // equal versions mean the same set of addresses.
  std::uint64_t version() const { return version_; }

 private:
  std::list<Entry> entries_;  // oldest first
  // By address; the key views the address held in its entry.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  std::uint64_t version_ = 0;
};

}  // namespace parley

#endif  // PARLEY_CHAT_PRESENCE_TABLE_H_
