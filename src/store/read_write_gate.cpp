/*
 * Decides when one write or a number of reads may pass, and blocks callers until then.
 * ReadWriteGate asks GateRules under mu_, passing in the current time, and sleeps on changed_
 * between tries. A release updates the rules under mu_, then wakes the waiters, which ask again.
 */
#include "store/read_write_gate.h"

#include <algorithm>

namespace parley {

void GateRules::WriteArrives(Clock::time_point now, std::thread::id who) {
  write_waiting_ = true;
  write_asked_ = now;
  writer_ = who;
}

bool GateRules::TryWrite(Clock::time_point now, Clock::time_point* until) {
  *until = Clock::time_point::max();
  // *until stays at max here: no passing of time lets the write in, only a release, so LockUntil
  // sleeps until notified or its deadline.
  if (writing_ || reading_ > 0) return false;
  const Clock::time_point quiet = last_read_ + kQuietPeriod;
  const Clock::time_point due = write_asked_ + kMaxYield;
  const bool alone = last_reader_ == writer_ && last_writer_ == writer_;
  // If the last share ended at 0 us and the write asked at 50 us, quiet is 100 us and due 2050 us,
  // so *until is 100 us; another share ending at 90 us moves it to 190 us.
  if (now < quiet && now < due && !alone) {
    *until = std::min(quiet, due);
    return false;
  }
  write_waiting_ = false;
  writing_ = true;
  last_writer_ = writer_;
  return true;
}

void GateRules::WriteGivesUp() { write_waiting_ = false; }

bool GateRules::TryRead(Clock::time_point now) {
  if (writing_ || (write_waiting_ && now >= write_asked_ + kMaxYield)) {
    return false;
  }
  ++reading_;
  return true;
}

void GateRules::ReadEnds(Clock::time_point now, std::thread::id who) {
  --reading_;
  last_read_ = now;
  last_reader_ = who;
}

bool ReadWriteGate::LockUntil(Clock::time_point deadline) {
  MutexLock lock(&mu_);
  rules_.WriteArrives(Clock::now(), std::this_thread::get_id());
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point until;
    // Tried before the deadline is checked, so a write whose time is already up still gets in if
    // the gate is free.
    if (rules_.TryWrite(now, &until)) return true;
    if (now >= deadline) {
      // The reads it held back may go.
      rules_.WriteGivesUp();
      changed_.NotifyAll();
      return false;
    }
    changed_.WaitUntil(&mu_, std::min(until, deadline));
  }
}

void ReadWriteGate::Unlock() {
  {
    MutexLock lock(&mu_);
    rules_.WriteEnds();
  }
  changed_.NotifyAll();
}

bool ReadWriteGate::LockSharedWithin(std::chrono::milliseconds wait) {
  MutexLock lock(&mu_);
  const Clock::time_point limit = Clock::now() + wait;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (rules_.TryRead(now)) return true;
    if (now >= limit) return false;
    changed_.WaitUntil(&mu_, limit);
  }
}

void ReadWriteGate::UnlockShared() {
  {
    MutexLock lock(&mu_);
    rules_.ReadEnds(Clock::now(), std::this_thread::get_id());
  }
  changed_.NotifyAll();
}

}  // namespace parley
