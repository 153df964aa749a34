// The store's two time constants, spelled once: how long a statement waits
// for a lock of the database held elsewhere, and how long a client stays
// present after its last sighting.
#ifndef PARLEY_STORE_TIMING_H_
#define PARLEY_STORE_TIMING_H_

#include <chrono>

namespace parley {

// SQLite's busy time-out, PostgreSQL's lock_timeout and the longest wait
// for a PostgreSQL pool connection; a write's deadline counts from it.
inline constexpr std::chrono::milliseconds kLockWait{5000};

// The presence window: one seen exactly this long ago is still present, on
// either store.
inline constexpr std::chrono::seconds kPresenceWindow{10};

}  // namespace parley

#endif  // PARLEY_STORE_TIMING_H_
