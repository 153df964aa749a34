#include "store/statement_turn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store/database.h"

namespace parley {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Answer = TurnRules::Answer;
using Clock = TurnRules::Clock;

// The rules of the turn on a clock of the test's own: every step names the
// time, so no test waits for anything.
class TurnRulesTest : public testing::Test {
 protected:
  TurnRulesTest() {
    std::thread other([this] { b_ = std::this_thread::get_id(); });
    other.join();
  }

  // A write of `thread` arriving at t(at_us), with a deadline 5 s later.
  TurnRules::WriteRequest write(std::thread::id thread, long at_us) {
    return rules_.ArriveWrite(thread, t(at_us), t(at_us) + milliseconds(5000));
  }
  // A read that is granted at t(at_us) and ends at t(end_us).
  void readAlone(std::thread::id thread, long at_us, long end_us) {
    const TurnRules::ReadRequest read =
        rules_.ArriveRead(t(at_us), Database::kReadTurnWait);
    ASSERT_EQ(Answer::kGranted, rules_.AskRead(read, t(at_us)).answer);
    rules_.EndRead(thread, t(end_us));
  }
  // The time `us` microseconds into the test.
  static Clock::time_point t(long us) {
    return Clock::time_point(std::chrono::hours(1)) + microseconds(us);
  }

  TurnRules rules_;
  const std::thread::id a_ = std::this_thread::get_id();
  std::thread::id b_;
};

TEST_F(TurnRulesTest, AWriteHoldsTheTurnAlone) {  // rule (1)
  TurnRules::WriteRequest first = write(a_, 0);
  ASSERT_EQ(Answer::kGranted, rules_.AskWrite(&first, t(0)).answer);
  TurnRules::WriteRequest second = write(b_, 10);
  EXPECT_EQ(Answer::kWait, rules_.AskWrite(&second, t(10)).answer);
  const TurnRules::ReadRequest read =
      rules_.ArriveRead(t(10), Database::kReadTurnWait);
  EXPECT_EQ(Answer::kWait, rules_.AskRead(read, t(10)).answer);
  rules_.EndWrite();
  EXPECT_EQ(Answer::kGranted, rules_.AskRead(read, t(20)).answer);
  // A read holds a share: the write waits for it.
  EXPECT_EQ(Answer::kWait, rules_.AskWrite(&second, t(30)).answer);
}

TEST_F(TurnRulesTest, ReadsShareTheTurn) {  // rule (2)
  for (long at : {0, 1, 2}) {
    const TurnRules::ReadRequest read =
        rules_.ArriveRead(t(at), Database::kReadTurnWait);
    EXPECT_EQ(Answer::kGranted, rules_.AskRead(read, t(at)).answer) << at;
  }
  EXPECT_EQ(3, rules_.reading());
  EXPECT_FALSE(rules_.writing());
}

TEST_F(TurnRulesTest, AWriteWaitsTheReadGapAfterAnotherThreadsRead) {  // (3)
  readAlone(a_, 0, 10);
  TurnRules::WriteRequest w = write(b_, 50);
  const TurnRules::Reply reply = rules_.AskWrite(&w, t(50));
  EXPECT_EQ(Answer::kWait, reply.answer);
  EXPECT_EQ(t(10) + TurnRules::kReadGap, reply.until);
  EXPECT_EQ(Answer::kWait, rules_.AskWrite(&w, t(109)).answer);
  EXPECT_EQ(Answer::kGranted, rules_.AskWrite(&w, t(110)).answer);
}

TEST_F(TurnRulesTest, ALoneClientsWriteDoesNotWaitForItsOwnRead) {  // (3)
  readAlone(a_, 0, 10);
  TurnRules::WriteRequest w = write(a_, 11);
  EXPECT_EQ(Answer::kGranted, rules_.AskWrite(&w, t(11)).answer);
}

TEST_F(TurnRulesTest, ItsOwnReadDoesNotHideAnotherThreadsRecentRead) {  // (3)
  readAlone(b_, 0, 20);
  readAlone(a_, 20, 30);
  TurnRules::WriteRequest w = write(a_, 40);
  const TurnRules::Reply reply = rules_.AskWrite(&w, t(40));
  EXPECT_EQ(Answer::kWait, reply.answer);
  EXPECT_EQ(t(20) + TurnRules::kReadGap, reply.until);
  EXPECT_EQ(Answer::kGranted, rules_.AskWrite(&w, t(120)).answer);
}

TEST_F(TurnRulesTest, AWriteYieldsToAWaitingReadForAtMostTheYield) {  // (3), (4)
  TurnRules::WriteRequest first = write(a_, 0);
  ASSERT_EQ(Answer::kGranted, rules_.AskWrite(&first, t(0)).answer);
  const TurnRules::ReadRequest waiting =
      rules_.ArriveRead(t(10), Database::kReadTurnWait);
  ASSERT_EQ(Answer::kWait, rules_.AskRead(waiting, t(10)).answer);
  rules_.EndWrite();
  // A read still waits for the turn: the next write yields to it.
  TurnRules::WriteRequest next = write(b_, 1000);
  const TurnRules::Reply reply = rules_.AskWrite(&next, t(1000));
  EXPECT_EQ(Answer::kWait, reply.answer);
  EXPECT_EQ(t(1000) + TurnRules::kMaxYield, reply.until);
  // Past the yield the write is due and goes first, though the read waits.
  const long due = 1000 + 2000;
  ASSERT_EQ(TurnRules::kMaxYield, microseconds(due - 1000));
  EXPECT_EQ(Answer::kWait, rules_.AskWrite(&next, t(due - 1)).answer);
  EXPECT_EQ(Answer::kGranted, rules_.AskWrite(&next, t(due)).answer);
}

TEST_F(TurnRulesTest, ADueWriteMakesArrivingReadsWait) {  // (4)
  readAlone(a_, 0, 0);
  const TurnRules::ReadRequest holding =
      rules_.ArriveRead(t(0), Database::kReadTurnWait);
  ASSERT_EQ(Answer::kGranted, rules_.AskRead(holding, t(0)).answer);
  TurnRules::WriteRequest w = write(b_, 10);
  EXPECT_EQ(Answer::kWait, rules_.AskWrite(&w, t(10)).answer);
  // Before it is due, reads that come still take shares.
  const TurnRules::ReadRequest early =
      rules_.ArriveRead(t(20), Database::kReadTurnWait);
  EXPECT_EQ(Answer::kGranted, rules_.AskRead(early, t(20)).answer);
  rules_.EndRead(a_, t(30));
  // Due now: the reads that come wait, and the write goes once the shares
  // have ended.
  EXPECT_EQ(Answer::kWait, rules_.AskWrite(&w, t(2010)).answer);
  const TurnRules::ReadRequest late =
      rules_.ArriveRead(t(2020), Database::kReadTurnWait);
  EXPECT_EQ(Answer::kWait, rules_.AskRead(late, t(2020)).answer);
  rules_.EndRead(a_, t(2030));
  EXPECT_EQ(Answer::kGranted, rules_.AskWrite(&w, t(2040)).answer);
  rules_.EndWrite();
  EXPECT_EQ(Answer::kGranted, rules_.AskRead(late, t(2050)).answer);
}

TEST_F(TurnRulesTest, AReadWaitsForAWriteOnlyUntilItHasHeldTheTurnForTheWait) {
  // rule (5)
  TurnRules::WriteRequest w = write(a_, 0);
  ASSERT_EQ(Answer::kGranted, rules_.AskWrite(&w, t(0)).answer);
  const long wait_us = std::chrono::duration_cast<microseconds>(
                           Database::kReadTurnWait)
                           .count();
  const TurnRules::ReadRequest soon =
      rules_.ArriveRead(t(10000), Database::kReadTurnWait);
  const TurnRules::Reply reply = rules_.AskRead(soon, t(10000));
  EXPECT_EQ(Answer::kWait, reply.answer);
  EXPECT_EQ(t(wait_us), reply.until);
  EXPECT_EQ(Answer::kGiveUp, rules_.AskRead(soon, t(wait_us)).answer);
  // One that comes later does not wait at all.
  const TurnRules::ReadRequest later =
      rules_.ArriveRead(t(wait_us + 50000), Database::kReadTurnWait);
  EXPECT_EQ(Answer::kGiveUp,
            rules_.AskRead(later, t(wait_us + 50000)).answer);
  EXPECT_TRUE(rules_.writing());
  EXPECT_EQ(0, rules_.reading());
}

TEST_F(TurnRulesTest, WaitsEndAtTheirLimitAndWakeWhomTheyHeldBack) {  // (6)
  TurnRules::WriteRequest first = write(a_, 0);
  ASSERT_EQ(Answer::kGranted, rules_.AskWrite(&first, t(0)).answer);
  // A write that was never due gives up quietly at its deadline.
  TurnRules::WriteRequest quick =
      rules_.ArriveWrite(b_, t(10), t(10) + microseconds(500));
  EXPECT_EQ(Answer::kWait, rules_.AskWrite(&quick, t(10)).answer);
  const TurnRules::Reply quiet = rules_.AskWrite(&quick, t(510));
  EXPECT_EQ(Answer::kGiveUp, quiet.answer);
  EXPECT_FALSE(quiet.wake_others);
  // A due one lets the reads it held back go.
  TurnRules::WriteRequest slow =
      rules_.ArriveWrite(b_, t(20), t(20) + milliseconds(10));
  EXPECT_EQ(Answer::kWait, rules_.AskWrite(&slow, t(3000)).answer);  // due
  const TurnRules::Reply due = rules_.AskWrite(&slow, t(10020));
  EXPECT_EQ(Answer::kGiveUp, due.answer);
  EXPECT_TRUE(due.wake_others);
  // The last waiting read that gives up lets a yielding write go.
  const TurnRules::ReadRequest r1 =
      rules_.ArriveRead(t(20000), milliseconds(1));
  const TurnRules::ReadRequest r2 =
      rules_.ArriveRead(t(20000), milliseconds(1));
  EXPECT_FALSE(rules_.AskRead(r1, t(21000)).wake_others);
  EXPECT_TRUE(rules_.AskRead(r2, t(21000)).wake_others);
}

// Tries the turn and gives it back at once when it came.
bool tryWrite(StatementTurn& turn, Clock::time_point deadline) {
  if (!turn.LockUntil(deadline)) return false;
  turn.Unlock();
  return true;
}
bool tryRead(StatementTurn& turn, milliseconds wait) {
  if (!turn.LockSharedWithin(wait)) return false;
  turn.UnlockShared();
  return true;
}

// The turn itself, with the steady clock and real waits.
TEST(StatementTurnTest, AWriteGivesUpAtItsDeadlineAndReadsStopWaiting) {
  StatementTurn turn;
  if (!turn.LockUntil(Clock::now() + milliseconds(100))) {
    FAIL() << "the free turn was not given";
  }
  {
    const StatementTurn::Held held(&turn);
    std::thread other([&turn] {
      EXPECT_FALSE(tryWrite(turn, Clock::now() - milliseconds(1)));
      const auto start = Clock::now();
      EXPECT_FALSE(tryWrite(turn, start + milliseconds(100)));
      EXPECT_GE(Clock::now() - start, milliseconds(100));
      // The write has held the turn for longer than a read waits: the read
      // goes ahead at once, without a share.
      EXPECT_FALSE(tryRead(turn, milliseconds(100)));
      EXPECT_LT(Clock::now() - start, milliseconds(190));
    });
    other.join();
  }
  EXPECT_TRUE(tryRead(turn, milliseconds(100)));
  EXPECT_TRUE(tryWrite(turn, Clock::now() + milliseconds(100)));
}

}  // namespace
}  // namespace parley
