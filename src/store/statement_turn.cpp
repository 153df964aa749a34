/*
 * Decides when a write or a read may go to the database, and blocks threads until then. A thread's
 * request is made by an Arrive call and then put to Ask by awaitLocked until it is granted or
 * gives up; the End calls give the turn back and wake the waiters, which ask again. The counters
 * shared by both kinds of request, guarded by mu_, are what make one kind hold back the other.
 */
#include "store/statement_turn.h"

#include <algorithm>

namespace parley {

TurnRules::Request TurnRules::ArriveWrite(std::thread::id thread,
                                          Clock::time_point now,
                                          Clock::time_point deadline) const {
  Request write;
  write.write = true;
  write.thread = thread;
  write.limit = deadline;
  write.yield_until = now + kMaxYield;
  return write;
}

TurnRules::Request TurnRules::ArriveRead(Clock::time_point now,
                                         std::chrono::milliseconds wait) {
  // Undone by the grant or the give-up in askRead; a read that stopped asking before either would
  // keep writes yielding.
  ++reads_waiting_;
  Request read;
  read.limit = now + wait;
  read.wait = wait;
  return read;
}

TurnRules::Reply TurnRules::Ask(Request* request, Clock::time_point now) {
  return request->write ? askWrite(request, now) : askRead(*request, now);
}

TurnRules::Reply TurnRules::askWrite(Request* write, Clock::time_point now) {
  // The flag lets a write that asks repeatedly be counted once; grantWrite or the give-up below
  // takes it off again.
  if (!write->due && now >= write->yield_until) {
    write->due = true;
    ++writes_due_;
  }
  Clock::time_point wake = write->limit;
  if (!writing_ && reading_ == 0) {
    if (write->due) return grantWrite(write, now);
    if (reads_waiting_ > 0) {
      wake = std::min(wake, write->yield_until);
    } else {
      // With reads ended at 900 us on another thread and 950 us on the write's own, the gap ends
      // at 1000 us, not 1050.
      const Clock::time_point gap_end =
          (last_reader_ == write->thread ? other_read_ : last_read_) +
          kReadGap;
      if (now >= gap_end) return grantWrite(write, now);
      wake = std::min({wake, gap_end, write->yield_until});
    }
  }
  // Tested after the grants, so a write past its deadline can still take a free turn.
  if (now >= write->limit) {
    Reply reply{Answer::kGiveUp, {}, write->due};
    if (write->due) --writes_due_;
    return reply;
  }
  return Reply{Answer::kWait, wake, false};
}

TurnRules::Reply TurnRules::grantWrite(Request* write, Clock::time_point now) {
  if (write->due) --writes_due_;
  writing_ = true;
  write_began_ = now;
  return Reply{Answer::kGranted, {}, false};
}

void TurnRules::EndWrite() { writing_ = false; }

TurnRules::Reply TurnRules::askRead(const Request& read, Clock::time_point now) {
  if (!writing_ && writes_due_ == 0) {
    --reads_waiting_;
    ++reading_;
    return Reply{Answer::kGranted, {}, false};
  }
  // A read asking at 0 ms with a wait of 50 gives up at 20 if the write began at -30, but at 50 if
  // it began at 10.
  const Clock::time_point limit =
      writing_ ? std::min(read.limit, write_began_ + read.wait) : read.limit;
  if (now >= limit) {
    --reads_waiting_;
    return Reply{Answer::kGiveUp, {}, reads_waiting_ == 0};
  }
  return Reply{Answer::kWait, limit, false};
}

void TurnRules::EndRead(std::thread::id thread, Clock::time_point now) {
  --reading_;
  // Moves only when the thread changes: reads of A at 1 and 2, then B at 3, leave 2 here, A's
  // latest.
  if (thread != last_reader_) other_read_ = last_read_;
  last_read_ = now;
  last_reader_ = thread;
}

bool StatementTurn::LockUntil(Clock::time_point deadline) {
  MutexLock lock(&mu_);
  TurnRules::Request write =
      rules_.ArriveWrite(std::this_thread::get_id(), Clock::now(), deadline);
  return awaitLocked(&write);
}

void StatementTurn::Unlock() {
  {
    MutexLock lock(&mu_);
    rules_.EndWrite();
  }
  changed_.NotifyAll();
}

bool StatementTurn::LockSharedWithin(std::chrono::milliseconds wait) {
  MutexLock lock(&mu_);
  TurnRules::Request read = rules_.ArriveRead(Clock::now(), wait);
  return awaitLocked(&read);
}

void StatementTurn::UnlockShared() {
  {
    MutexLock lock(&mu_);
    rules_.EndRead(std::this_thread::get_id(), Clock::now());
  }
  changed_.NotifyAll();
}

bool StatementTurn::awaitLocked(TurnRules::Request* request) {
  for (;;) {
    const TurnRules::Reply reply = rules_.Ask(request, Clock::now());
    if (reply.answer == TurnRules::Answer::kGranted) return true;
    if (reply.answer == TurnRules::Answer::kGiveUp) {
      // Only a limit that has passed ends a wait so: rare enough to wake
      // the others with mu_ held.
      if (reply.wake_others) changed_.NotifyAll();
      return false;
    }
    // An early wake does no harm, as the loop asks the rules again with the current time.
    changed_.WaitUntil(&mu_, reply.until);
  }
}

}  // namespace parley
