// StatementTurn: the order in which this process's statements go to the
// database file: one write at a time, or any number of reads at once. Its
// rules live apart in TurnRules, so that tests can drive them with a clock
// of their own.
#ifndef PARLEY_STORE_STATEMENT_TURN_H_
#define PARLEY_STORE_STATEMENT_TURN_H_

#include <chrono>
#include <thread>

#include "util/mutex.h"

namespace parley {

// The rules of the turn. Each names the figure that sets it (in
// bench/RESULTS.md) and is tested through TurnRules in
// tests/store/statement_turn_test.cpp.
//  (1) A write holds the turn alone: it is granted only while no write
//      holds it and no read holds a share.
//  (2) Reads share the turn: a read is granted whenever no write holds it
//      and no write is due (4).
//  (3) Reads go first. A write that could take the turn yields instead
//      while a read waits for it, and until kReadGap has passed since the
//      last read that ended on another thread than the write's own. The
//      server's reads come one after another, each under the server's lock,
//      and a commit between two of them stalls every request queued on that
//      lock; the writes that wait meanwhile then share one commit (posting
//      with 32 clients). A lone client's read and write come from one
//      thread, so they never wait for each other (posting with 1 client).
//  (4) A write yields for kMaxYield in all; from then on it is due, and the
//      reads that ask wait for it, so a stream of reads cannot hold writes
//      back for longer.
//  (5) A read waits for a write only until `wait` after that write took the
//      turn: a write that holds it longer waits for another process's lock,
//      and the read goes ahead beside it, without a share (reads while
//      another process holds the write lock).
//  (6) Every wait has a limit: a write gives up at its deadline, a read
//      `wait` after it asked. A due write that gives up lets the reads it
//      held back go; the last waiting read that gives up lets a yielding
//      write go.
//
// The state of the turn and these rules, apart from any lock or wait: each
// call takes the time, so nothing here reads a clock. Not thread-safe:
// StatementTurn holds it under its mutex.
class TurnRules {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kReadGap{100};
  static constexpr std::chrono::milliseconds kMaxYield{2};

  // What a request for the turn is told.
  enum class Answer {
    kGranted,  // it holds the turn (a read: a share of it)
    kWait,     // ask again at `until`, or when the turn changes
    kGiveUp,   // its limit has passed; it holds nothing
  };
  struct Reply {
    Answer answer = Answer::kWait;
    Clock::time_point until;   // kWait
    bool wake_others = false;  // kGiveUp: the waiting requests must ask again
  };

  // A write asking for the turn, or a read asking for a share.
  struct Request {
    bool write = false;
    std::thread::id thread;         // a write's
    Clock::time_point limit;        // a write's deadline, a read's give-up time
    std::chrono::milliseconds wait{0};  // how long a read waits for a write
    Clock::time_point yield_until;  // when a write becomes due (4)
    bool due = false;               // a write done yielding
  };

  // A write of `thread` arrives at `now`.
  Request ArriveWrite(std::thread::id thread, Clock::time_point now,
                      Clock::time_point deadline) const;
  // A read arrives at `now`; it counts as waiting until granted or given up.
  Request ArriveRead(Clock::time_point now, std::chrono::milliseconds wait);
  // The answer to a request at `now`; kGranted records that it holds the
  // turn (a write) or a share (a read), kGiveUp that it waits no longer.
  Reply Ask(Request* request, Clock::time_point now);
  // The write that holds the turn ends.
  void EndWrite();
  // A read of `thread` that held a share ends at `now`.
  void EndRead(std::thread::id thread, Clock::time_point now);

  // Whether a write holds the turn, and how many reads hold a share (for
  // tests).
  bool TEST_Writing() const { return writing_; }
  int TEST_Reading() const { return reading_; }

 private:
  Reply askWrite(Request* write, Clock::time_point now);
  Reply askRead(const Request& read, Clock::time_point now);
  Reply grantWrite(Request* write, Clock::time_point now);

  bool writing_ = false;           // a write holds the turn
  Clock::time_point write_began_;  // when it took it
  int reading_ = 0;                // reads holding a share
  int reads_waiting_ = 0;
  int writes_due_ = 0;  // waiting writes that are done yielding
  // When the last read ended, and which thread ran it; and when the last
  // read of any other thread ended.
  Clock::time_point last_read_;
  std::thread::id last_reader_;
  Clock::time_point other_read_;
};

// The turn itself: a capability for the thread-safety analysis, held
// exclusively by a write and shared by reads, that waits on TurnRules with
// the steady clock. Owned by Database. Thread-safe. Its own mutex is a leaf
// lock, held only to ask the rules.
class CAPABILITY("statement turn") StatementTurn {
 public:
  using Clock = TurnRules::Clock;

  StatementTurn() = default;
  StatementTurn(const StatementTurn&) = delete;
  StatementTurn& operator=(const StatementTurn&) = delete;

  // Takes the turn for a write if it comes before `deadline`; returns
  // whether it did. The caller then holds it until Unlock.
  bool LockUntil(Clock::time_point deadline) TRY_ACQUIRE(true) EXCLUDES(mu_);
  void Unlock() RELEASE() EXCLUDES(mu_);
  // Takes a share of the turn for a read if it comes within `wait` (or
  // once the write in progress has held the turn for `wait`); returns
  // whether it did. The caller then holds it until UnlockShared.
  bool LockSharedWithin(std::chrono::milliseconds wait)
      TRY_ACQUIRE_SHARED(true) EXCLUDES(mu_);
  void UnlockShared() RELEASE_SHARED() EXCLUDES(mu_);

  // Holds the write turn that LockUntil gave, to the end of the scope:
  //   if (turn.LockUntil(deadline)) { StatementTurn::Held held(&turn); ... }
  class SCOPED_CAPABILITY Held {
   public:
    explicit Held(StatementTurn* turn) REQUIRES(turn) : turn_(turn) {}
    ~Held() RELEASE() { turn_->Unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    StatementTurn* const turn_;
  };
  // Holds the share that LockSharedWithin gave, to the end of the scope.
  class SCOPED_CAPABILITY HeldShared {
   public:
    explicit HeldShared(StatementTurn* turn) REQUIRES_SHARED(turn)
        : turn_(turn) {}
    ~HeldShared() RELEASE() { turn_->UnlockShared(); }
    HeldShared(const HeldShared&) = delete;
    HeldShared& operator=(const HeldShared&) = delete;

   private:
    StatementTurn* const turn_;
  };

 private:
  // Waits until the rules grant `request` (true) or it gives up (false).
  bool awaitLocked(TurnRules::Request* request) REQUIRES(mu_);

  Mutex mu_;
  CondVar changed_;  // the turn was given back, or a request gave up
  TurnRules rules_ GUARDED_BY(mu_);
};

}  // namespace parley

#endif  // PARLEY_STORE_STATEMENT_TURN_H_
