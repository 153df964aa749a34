// The store's two times, spelled once: how long a statement waits for a
// lock of the database held elsewhere, and how long a client stays present
// after its last sighting.
#ifndef PARLEY_STORE_TIMING_H_
#define PARLEY_STORE_TIMING_H_

#include <chrono>
#include <cstdint>

namespace parley {

// SQLite's busy time-out, PostgreSQL's lock_timeout and the longest wait
// for a PostgreSQL pool connection; a write's deadline counts from it.
// kLockWait unless the configuration sets another (options.lockWaitMs):
// SetLockWait, once at start-up before any store is opened; LockWait is
// safe from any thread.
inline constexpr std::chrono::milliseconds kLockWait{5000};
inline constexpr std::int64_t kMaxLockWaitMs = 3600 * 1000;  // an hour
std::chrono::milliseconds LockWait();
void SetLockWait(std::chrono::milliseconds wait);

// The presence window: one seen exactly this long ago is still present, on
// either store.
inline constexpr std::chrono::seconds kPresenceWindow{10};

}  // namespace parley

#endif  // PARLEY_STORE_TIMING_H_
