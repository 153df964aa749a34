// ReadWriteGate: a writer-preferring reader/writer lock with time-outs, in
// front of the SQLite file: one write at a time, or any number of reads.
#ifndef PARLEY_STORE_READ_WRITE_GATE_H_
#define PARLEY_STORE_READ_WRITE_GATE_H_

#include <chrono>
#include <thread>

#include "util/mutex.h"

namespace parley {

// The gate's rules, apart from any lock or wait: each call takes the time,
// so tests drive them with a clock of their own. Not thread-safe:
// ReadWriteGate holds them under its mutex.
//  - A write is let in once no write is in, no read holds a share, and
//    the reads have been quiet for kQuietPeriod since the last share
//    ended, or it has waited kMaxYield. Posts come one after another, each
//    after a read under the server's lock: the quiet period lets the next
//    poster's read in before the commit, so the posts queue up and share
//    the next commit instead of each waiting for the last. A lone poster
//    has no one to wait for: when both the last share and the last write
//    were the writer's own thread's, the write goes at once.
//  - A read is let in while no write is in, and no write has waited
//    kMaxYield: after that, a stream of reads cannot hold it back longer.
class GateRules {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kQuietPeriod{100};
  static constexpr std::chrono::milliseconds kMaxYield{2};

  // A write of thread `who` starts to wait at `now` (at most one waits at
  // a time).
  void WriteArrives(Clock::time_point now, std::thread::id who);
  // Whether the waiting write is let in now (it then holds the gate);
  // otherwise *until says when to ask again, if nothing changes first.
  bool TryWrite(Clock::time_point now, Clock::time_point* until);
  // The waiting write gives up.
  void WriteGivesUp();
  void WriteEnds() { writing_ = false; }
  // Whether a read is let in now (it then holds a share).
  bool TryRead(Clock::time_point now);
  // A share of thread `who` ends at `now`.
  void ReadEnds(Clock::time_point now, std::thread::id who);

  bool TEST_Writing() const { return writing_; }
  int TEST_Reading() const { return reading_; }

 private:
  bool writing_ = false;
  int reading_ = 0;
  bool write_waiting_ = false;
  Clock::time_point write_asked_;
  std::thread::id writer_;
  Clock::time_point last_read_;  // when the last share ended
  std::thread::id last_reader_;  // whose it was
  std::thread::id last_writer_;  // whose the last write let in was
};

// The gate itself, on the steady clock: a write is let in and reads share
// it as GateRules say. Each wait ends at its limit: a write's deadline, a
// read's `wait` after it asked. Owned by Database; thread-safe; its own
// mutex is a leaf.
class CAPABILITY("read/write gate") ReadWriteGate {
 public:
  using Clock = std::chrono::steady_clock;

  ReadWriteGate() = default;
  ReadWriteGate(const ReadWriteGate&) = delete;
  ReadWriteGate& operator=(const ReadWriteGate&) = delete;

  // Whether the write got in before `deadline`; the caller then holds the
  // gate until Unlock.
  bool LockUntil(Clock::time_point deadline) TRY_ACQUIRE(true) EXCLUDES(mu_);
  void Unlock() RELEASE() EXCLUDES(mu_);
  // Whether the read got a share within `wait`; the caller then holds it
  // until UnlockShared.
  bool LockSharedWithin(std::chrono::milliseconds wait)
      TRY_ACQUIRE_SHARED(true) EXCLUDES(mu_);
  void UnlockShared() RELEASE_SHARED() EXCLUDES(mu_);

  // Holds what LockUntil gave to the end of the scope:
  //   if (gate.LockUntil(deadline)) { ReadWriteGate::Held held(&gate); ... }
  class SCOPED_CAPABILITY Held {
   public:
    explicit Held(ReadWriteGate* gate) REQUIRES(gate) : gate_(gate) {}
    ~Held() RELEASE() { gate_->Unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    ReadWriteGate* const gate_;
  };
  // Holds the share LockSharedWithin gave to the end of the scope.
  class SCOPED_CAPABILITY HeldShared {
   public:
    explicit HeldShared(ReadWriteGate* gate) REQUIRES_SHARED(gate)
        : gate_(gate) {}
    ~HeldShared() RELEASE() { gate_->UnlockShared(); }
    HeldShared(const HeldShared&) = delete;
    HeldShared& operator=(const HeldShared&) = delete;

   private:
    ReadWriteGate* const gate_;
  };

 private:
  Mutex mu_;
  CondVar changed_;  // a write or the last share ended, or a write gave up
  GateRules rules_ GUARDED_BY(mu_);
};

}  // namespace parley

#endif  // PARLEY_STORE_READ_WRITE_GATE_H_
