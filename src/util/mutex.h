// Mutex, MutexLock, MutexUnlock and CondVar: std::mutex and
// std::condition_variable annotated for Clang's -Wthread-safety analysis,
// and the annotation macros every lock of the program uses. Under GCC the
// annotations expand to nothing.
#ifndef PARLEY_UTIL_MUTEX_H_
#define PARLEY_UTIL_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PARLEY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PARLEY_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PARLEY_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PARLEY_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PARLEY_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PARLEY_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) PARLEY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  PARLEY_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) PARLEY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PARLEY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PARLEY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) \
  PARLEY_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  PARLEY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) \
  PARLEY_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

namespace parley {

// A plain, non-re-entrant mutual-exclusion lock.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for the life of the scope:
//   { MutexLock lock(&mu); ... }
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Lets go of a held Mutex for the life of the scope and takes it again at
// its end, also when the scope ends by an exception:
//   { MutexUnlock unlocked(&mu); ... }
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex* mu) RELEASE(mu) : mu_(mu) { mu_->Unlock(); }
  ~MutexUnlock() RELEASE() { mu_->Lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable waited on with a Mutex held. Thread-safe.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  // Lets go of *mu until notified (or woken without cause) or `until`,
  // then takes it again.
  void WaitUntil(Mutex* mu, Clock::time_point until) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait_until(lock, until);
    lock.release();  // *mu stays held, as the caller holds it
  }
  // As WaitUntil, without a time limit.
  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  void NotifyAll() { cv_.notify_all(); }
  void NotifyOne() { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

}  // namespace parley

#endif  // PARLEY_UTIL_MUTEX_H_
