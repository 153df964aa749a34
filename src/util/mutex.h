// Mutex and MutexLock: a std::mutex and its scoped holder, annotated for
// Clang's -Wthread-safety analysis. Under GCC the annotations expand to
// nothing.
#ifndef PARLEY_HTTP_MUTEX_H_
#define PARLEY_HTTP_MUTEX_H_

#include <mutex>

#if defined(__clang__)
#define PARLEY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PARLEY_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PARLEY_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PARLEY_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PARLEY_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) PARLEY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PARLEY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PARLEY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PARLEY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace parley {

// A plain, non-re-entrant mutual-exclusion lock.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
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

}  // namespace parley

#endif  // PARLEY_HTTP_MUTEX_H_
