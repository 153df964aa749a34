// StoreState: which content the database held when a read transaction read
// it, for caches of what is computed from that content.
#ifndef PARLEY_STORE_STORE_STATE_H_
#define PARLEY_STORE_STORE_STATE_H_

#include <cstdint>

namespace parley {

// Two known states that are the same were read from the same content of
// every table; an unknown state is the same as none, not even itself. A
// plain value.
//
// For SQLite the state is the file's identity (device and inode, so that a
// file put in the place of another is another state) and its file change
// counter: the four bytes at offset 24 of the header, which every
// connection that commits a change to a rollback-journal database
// increments, in this process or any other. SQLite trusts the same bytes to
// tell it when its own page cache of the file is stale, so a state is as
// sure a sign of unchanged content as SQLite itself relies on (the counter
// wraps after 2^32 commits).
struct StoreState {
  bool known = false;
  std::uint64_t source[2] = {0, 0};  // which database: device, inode
  std::uint64_t change = 0;          // the database's change counter

  bool SameAs(const StoreState& other) const {
    return known && other.known && source[0] == other.source[0] &&
           source[1] == other.source[1] && change == other.change;
  }
};

}  // namespace parley

#endif  // PARLEY_STORE_STORE_STATE_H_
