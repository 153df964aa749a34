// ConnectionTable: the open connections of one listener, counted per peer
// address so that no one address holds every descriptor, and reachable so
// that a stopping listener can cut those that outlast its grace.
#ifndef PARLEY_HTTP_CONNECTION_TABLE_H_
#define PARLEY_HTTP_CONNECTION_TABLE_H_

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/mutex.h"

namespace parley {

// Thread-safe: the accepting thread admits, each connection's thread
// leaves, a stopping listener cuts and waits. mu_ guards the entries and
// the counts, and is a leaf: nothing else is taken while it is held.
class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry;

  // `cap`: how many open connections one address may hold, 0 for no cap;
  // `uncapped`: addresses (as PeerHost writes them) that the cap leaves
  // alone, such as trusted proxies, whose connections carry many clients.
  ConnectionTable(std::size_t cap, std::vector<std::string> uncapped);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Admits a connection of `address` on the open descriptor `fd`, or
  // returns null when that address already holds `cap` connections. The
  // entry stays valid until Leave.
  Entry* Admit(const std::string& address, int fd) EXCLUDES(mu_);
  // Removes an admitted connection. Call it before its descriptor is
  // closed: a descriptor in the table is always still open.
  void Leave(Entry* entry) EXCLUDES(mu_);
  // Shuts down both directions of every admitted connection's socket, so
  // that whatever its thread waits for on it ends at once.
  void CutAll() EXCLUDES(mu_);
  // Waits until no connection is admitted, or until `until` when given.
  // Returns whether none is.
  bool WaitUntilEmpty(std::optional<Clock::time_point> until) EXCLUDES(mu_);

  std::size_t size() const EXCLUDES(mu_);
  // The admitted connections of `address`, the uncapped ones included.
  std::size_t CountOf(const std::string& address) const EXCLUDES(mu_);

 private:
  const std::size_t cap_;
  const std::vector<std::string> uncapped_;
  mutable Mutex mu_;
  std::list<Entry> entries_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::size_t> per_address_ GUARDED_BY(mu_);
  CondVar emptied_;  // notified when the last entry leaves
};

struct ConnectionTable::Entry {
  std::string address;
  int fd = -1;
  std::list<Entry>::iterator self;  // its place in entries_
};

}  // namespace parley

#endif  // PARLEY_HTTP_CONNECTION_TABLE_H_
