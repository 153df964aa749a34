// IdlePool: what both connection pools share: the idle connections kept
// for reuse, how many are open and in use, the wait for a free one when as
// many as allowed are open, and the Handle that gives a connection back.
// A pool knows only how to open, test and close its kind of connection.
#ifndef PARLEY_STORE_IDLE_POOL_H_
#define PARLEY_STORE_IDLE_POOL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/mutex.h"

namespace parley {

// Connection is the pool's connection type, closed when destroyed; it has a
// member `std::uint64_t generation`, set from Taken::generation for one to
// open (before it is opened, so that one opened across a Renew is not kept).
//
// Thread-safe. mu_ is a leaf lock: held only to take a connection from the
// idle ones, to give one back or to count, never while one is opened,
// tested, closed or runs a statement, and no other lock is taken while it
// is held. So it may be taken under any lock of the caller.
template <typename Connection>
class IdlePool {
 public:
  struct Limits {
    std::size_t max_idle = 2;
    std::size_t max_open = std::numeric_limits<std::size_t>::max();
    // How long Take waits for a free connection when max_open are open.
    std::chrono::milliseconds wait{0};
  };
  // Whether a returned connection may be kept (say, not inside a
  // transaction).
  using Reusable = std::function<bool(const Connection&)>;

  IdlePool(Limits limits, Reusable reusable)
      : limits_(limits), reusable_(std::move(reusable)) {}
  // REQUIRES: no connection outstanding.
  ~IdlePool() { Close(); }
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  // What Take found: an idle connection, or the right to open one (counted
  // as open and in use from now on, until OpenFailed or Return), or neither
  // when no connection was free within the wait.
  struct Taken {
    std::unique_ptr<Connection> idle;
    bool open = false;
    std::uint64_t generation = 0;  // for the one to open
  };
  // The newest idle connection that `usable` accepts (tested without the
  // lock; one it refuses is closed, and the next is tried), else the right
  // to open one while fewer than max_open are open, else waits up to the
  // limits' wait for a connection to be returned. `usable` may be empty.
  Taken Take(const std::function<bool(Connection&)>& usable) EXCLUDES(mu_) {
    const auto give_up = std::chrono::steady_clock::now() + limits_.wait;
    Taken taken;
    MutexLock lock(&mu_);
    for (;;) {
      while (!idle_.empty()) {
        std::unique_ptr<Connection> connection = std::move(idle_.back());
        idle_.pop_back();
        bool ok = true;
        {
          MutexUnlock unlocked(&mu_);
          if (usable) ok = usable(*connection);
          if (!ok) connection.reset();  // closed without the lock
        }
        if (ok) {
          in_use_.fetch_add(1, std::memory_order_relaxed);
          taken.idle = std::move(connection);
          return taken;
        }
        --open_;
        returned_.NotifyAll();
      }
      if (open_ < limits_.max_open) break;
      if (std::chrono::steady_clock::now() >= give_up) return taken;
      returned_.WaitUntil(&mu_, give_up);
    }
    ++open_;
    in_use_.fetch_add(1, std::memory_order_relaxed);
    taken.open = true;
    taken.generation = generation_;
    return taken;
  }

  // After a Take that gave the right to open, when the open failed: gives
  // the place back.
  void OpenFailed() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    --open_;
    in_use_.fetch_sub(1, std::memory_order_relaxed);
    returned_.NotifyAll();
  }

  // Gives a taken connection back: kept idle when reusable, of the current
  // generation and fewer than max_idle are idle; else closed, outside the
  // lock.
  void Return(std::unique_ptr<Connection> connection) EXCLUDES(mu_) {
    const bool reusable = !reusable_ || reusable_(*connection);
    {
      MutexLock lock(&mu_);
      in_use_.fetch_sub(1, std::memory_order_relaxed);
      if (reusable && connection->generation == generation_ &&
          idle_.size() < limits_.max_idle) {
        idle_.push_back(std::move(connection));
      } else {
        --open_;
      }
      returned_.NotifyAll();
    }
    connection.reset();
  }

  // Closes every idle connection. Connections in use stay open and are
  // kept again when returned.
  void Close() EXCLUDES(mu_) {
    std::vector<std::unique_ptr<Connection>> closing;
    {
      MutexLock lock(&mu_);
      closing.swap(idle_);
      open_ -= closing.size();
      returned_.NotifyAll();
    }
  }

  // When `generation` is still the current one: begins the next (every
  // connection open now is closed when returned), closes the idle ones and
  // returns true. False when another caller began one since.
  bool Renew(std::uint64_t generation) EXCLUDES(mu_) {
    std::vector<std::unique_ptr<Connection>> closing;
    {
      MutexLock lock(&mu_);
      if (generation != generation_) return false;
      ++generation_;
      closing.swap(idle_);
      open_ -= closing.size();
      returned_.NotifyAll();
    }
    return true;
  }
  std::uint64_t Generation() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return generation_;
  }

  // Readings, for metrics and tests.
  std::int64_t InUse() const { return in_use_.load(std::memory_order_relaxed); }
  std::size_t IdleCount() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return idle_.size();
  }
  std::size_t OpenCount() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return open_;
  }

 private:
  const Limits limits_;
  const Reusable reusable_;
  Mutex mu_;
  CondVar returned_;  // a connection was returned or closed
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);
  std::size_t open_ GUARDED_BY(mu_) = 0;  // idle ones and those in use
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::atomic<std::int64_t> in_use_{0};
};

// A connection taken from an IdlePool, given back when the handle is
// destroyed; or, when none could be had, the failure text. Must not outlive
// its pool. Used by one thread at a time.
template <typename Connection>
class PoolHandle {
 public:
  PoolHandle(IdlePool<Connection>* pool, std::unique_ptr<Connection> connection,
             std::string failure)
      : pool_(pool),
        connection_(std::move(connection)),
        failure_(std::move(failure)) {}
  PoolHandle(PoolHandle&& other) noexcept = default;
  PoolHandle& operator=(PoolHandle&&) = delete;
  PoolHandle(const PoolHandle&) = delete;
  PoolHandle& operator=(const PoolHandle&) = delete;
  ~PoolHandle() {
    if (connection_ != nullptr) pool_->Return(std::move(connection_));
  }

  bool ok() const { return connection_ != nullptr; }
  // The open failure. REQUIRES: !ok().
  const std::string& failure() const { return failure_; }

 protected:
  IdlePool<Connection>* pool_;
  std::unique_ptr<Connection> connection_;
  std::string failure_;
};

}  // namespace parley

#endif  // PARLEY_STORE_IDLE_POOL_H_
