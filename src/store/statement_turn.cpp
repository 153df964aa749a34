#include "store/statement_turn.h"

#include <algorithm>

namespace parley {

TurnRules::WriteRequest TurnRules::ArriveWrite(
    std::thread::id thread, Clock::time_point now,
    Clock::time_point deadline) const {
  return WriteRequest{thread, deadline, now + kMaxYield, false};
}

TurnRules::Reply TurnRules::AskWrite(WriteRequest* write,
                                     Clock::time_point now) {
  if (!write->due && now >= write->yield_until) {
    write->due = true;
    ++writes_due_;
  }
  Clock::time_point wake = write->deadline;
  if (!writing_ && reading_ == 0) {
    if (write->due) return grantWrite(write, now);
    if (reads_waiting_ > 0) {
      wake = std::min(wake, write->yield_until);
    } else {
      const Clock::time_point gap_end =
          (last_reader_ == write->thread ? other_read_ : last_read_) +
          kReadGap;
      if (now >= gap_end) return grantWrite(write, now);
      wake = std::min({wake, gap_end, write->yield_until});
    }
  }
  if (now >= write->deadline) {
    Reply reply{Answer::kGiveUp, {}, write->due};
    if (write->due) --writes_due_;
    return reply;
  }
  return Reply{Answer::kWait, wake, false};
}

TurnRules::Reply TurnRules::grantWrite(WriteRequest* write,
                                       Clock::time_point now) {
  if (write->due) --writes_due_;
  writing_ = true;
  write_began_ = now;
  return Reply{Answer::kGranted, {}, false};
}

void TurnRules::EndWrite() { writing_ = false; }

TurnRules::ReadRequest TurnRules::ArriveRead(Clock::time_point now,
                                             std::chrono::milliseconds wait) {
  ++reads_waiting_;
  return ReadRequest{now + wait, wait};
}

TurnRules::Reply TurnRules::AskRead(const ReadRequest& read,
                                    Clock::time_point now) {
  if (!writing_ && writes_due_ == 0) {
    --reads_waiting_;
    ++reading_;
    return Reply{Answer::kGranted, {}, false};
  }
  const Clock::time_point limit =
      writing_ ? std::min(read.give_up, write_began_ + read.wait)
               : read.give_up;
  if (now >= limit) {
    --reads_waiting_;
    return Reply{Answer::kGiveUp, {}, reads_waiting_ == 0};
  }
  return Reply{Answer::kWait, limit, false};
}

void TurnRules::EndRead(std::thread::id thread, Clock::time_point now) {
  --reading_;
  if (thread != last_reader_) other_read_ = last_read_;
  last_read_ = now;
  last_reader_ = thread;
}

bool StatementTurn::LockUntil(Clock::time_point deadline) {
  bool wake_others = false;
  {
    MutexLock lock(&mu_);
    TurnRules::WriteRequest write =
        rules_.ArriveWrite(std::this_thread::get_id(), Clock::now(), deadline);
    for (;;) {
      const TurnRules::Reply reply = rules_.AskWrite(&write, Clock::now());
      if (reply.answer == TurnRules::Answer::kGranted) return true;
      if (reply.answer == TurnRules::Answer::kGiveUp) {
        wake_others = reply.wake_others;
        break;
      }
      changed_.WaitUntil(&mu_, reply.until);
    }
  }
  if (wake_others) changed_.NotifyAll();
  return false;
}

void StatementTurn::Unlock() {
  {
    MutexLock lock(&mu_);
    rules_.EndWrite();
  }
  changed_.NotifyAll();
}

bool StatementTurn::LockSharedWithin(std::chrono::milliseconds wait) {
  bool wake_others = false;
  {
    MutexLock lock(&mu_);
    const TurnRules::ReadRequest read = rules_.ArriveRead(Clock::now(), wait);
    for (;;) {
      const TurnRules::Reply reply = rules_.AskRead(read, Clock::now());
      if (reply.answer == TurnRules::Answer::kGranted) return true;
      if (reply.answer == TurnRules::Answer::kGiveUp) {
        wake_others = reply.wake_others;
        break;
      }
      changed_.WaitUntil(&mu_, reply.until);
    }
  }
  if (wake_others) changed_.NotifyAll();
  return false;
}

void StatementTurn::UnlockShared() {
  {
    MutexLock lock(&mu_);
    rules_.EndRead(std::this_thread::get_id(), Clock::now());
  }
  changed_.NotifyAll();
}

}  // namespace parley
