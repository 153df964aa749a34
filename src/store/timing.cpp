/*
 * Holds the lock wait as a plain count of milliseconds in one process-wide atomic, so reading or
 * setting it needs no mutex.
 */
#include "store/timing.h"

#include <atomic>

namespace parley {

namespace {
std::atomic<std::chrono::milliseconds::rep> lock_wait_ms{kLockWait.count()};
}  // namespace

std::chrono::milliseconds LockWait() {
  return std::chrono::milliseconds(lock_wait_ms.load(std::memory_order_relaxed));
}

void SetLockWait(std::chrono::milliseconds wait) {
  lock_wait_ms.store(wait.count(), std::memory_order_relaxed);
}

}  // namespace parley
