#include "store/statement_turn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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
  TurnRules::Request arriveWrite(std::thread::id thread, long at_us) {
    return rules_.ArriveWrite(thread, t(at_us), t(at_us) + milliseconds(5000));
  }
  // A read arriving at t(at_us), waiting as the store's reads do.
  TurnRules::Request arriveRead(long at_us) {
    return rules_.ArriveRead(t(at_us), Database::kReadTurnWait);
  }
  // A read that is granted at t(at_us) and ends at t(end_us).
  void readAlone(std::thread::id thread, long at_us, long end_us) {
    TurnRules::Request alone = arriveRead(at_us);
    ASSERT_EQ(Answer::kGranted, rules_.Ask(&alone, t(at_us)).answer);
    rules_.EndRead(thread, t(end_us));
  }
  // The time `us` microseconds into the test.
  static Clock::time_point t(long us) {
    return Clock::time_point(std::chrono::hours(1)) + microseconds(us);
  }
  // A span in whole microseconds.
  template <typename Duration>
  static long us(Duration d) {
    return static_cast<long>(
        std::chrono::duration_cast<microseconds>(d).count());
  }

  TurnRules rules_;
  const std::thread::id a_ = std::this_thread::get_id();
  std::thread::id b_;
};

TEST_F(TurnRulesTest, AWriteHoldsTheTurnAlone) {  // rule (1)
  TurnRules::Request first = arriveWrite(a_, 0);
  ASSERT_EQ(Answer::kGranted, rules_.Ask(&first, t(0)).answer);
  TurnRules::Request second = arriveWrite(b_, 10);
  EXPECT_EQ(Answer::kWait, rules_.Ask(&second, t(10)).answer);
  TurnRules::Request read = arriveRead(10);
  EXPECT_EQ(Answer::kWait, rules_.Ask(&read, t(10)).answer);
  rules_.EndWrite();
  EXPECT_EQ(Answer::kGranted, rules_.Ask(&read, t(20)).answer);
  // A read holds a share: the write waits for it.
  EXPECT_EQ(Answer::kWait, rules_.Ask(&second, t(30)).answer);
}

TEST_F(TurnRulesTest, ReadsShareTheTurn) {  // rule (2)
  for (long at : {0, 1, 2}) {
    TurnRules::Request read = arriveRead(at);
    EXPECT_EQ(Answer::kGranted, rules_.Ask(&read, t(at)).answer) << at;
  }
  EXPECT_EQ(3, rules_.TEST_Reading());
  EXPECT_FALSE(rules_.TEST_Writing());
}

TEST_F(TurnRulesTest, AWriteWaitsTheReadGapAfterAnotherThreadsRead) {  // (3)
  readAlone(a_, 0, 10);
  TurnRules::Request w = arriveWrite(b_, 50);
  const TurnRules::Reply reply = rules_.Ask(&w, t(50));
  EXPECT_EQ(Answer::kWait, reply.answer);
  EXPECT_EQ(t(10) + TurnRules::kReadGap, reply.until);
  EXPECT_EQ(Answer::kWait, rules_.Ask(&w, t(109)).answer);
  EXPECT_EQ(Answer::kGranted, rules_.Ask(&w, t(110)).answer);
}

TEST_F(TurnRulesTest, ALoneClientsWriteDoesNotWaitForItsOwnRead) {  // (3)
  readAlone(a_, 0, 10);
  TurnRules::Request w = arriveWrite(a_, 11);
  EXPECT_EQ(Answer::kGranted, rules_.Ask(&w, t(11)).answer);
}

TEST_F(TurnRulesTest, ItsOwnReadDoesNotHideAnotherThreadsRecentRead) {  // (3)
  readAlone(b_, 0, 20);
  readAlone(a_, 20, 30);
  TurnRules::Request w = arriveWrite(a_, 40);
  const TurnRules::Reply reply = rules_.Ask(&w, t(40));
  EXPECT_EQ(Answer::kWait, reply.answer);
  EXPECT_EQ(t(20) + TurnRules::kReadGap, reply.until);
  EXPECT_EQ(Answer::kGranted, rules_.Ask(&w, t(120)).answer);
}

TEST_F(TurnRulesTest, AWriteYieldsToAWaitingReadForAtMostTheYield) {  // (3), (4)
  TurnRules::Request first = arriveWrite(a_, 0);
  ASSERT_EQ(Answer::kGranted, rules_.Ask(&first, t(0)).answer);
  TurnRules::Request waiting = arriveRead(10);
  ASSERT_EQ(Answer::kWait, rules_.Ask(&waiting, t(10)).answer);
  rules_.EndWrite();
  // A read still waits for the turn: the next write yields to it.
  TurnRules::Request next = arriveWrite(b_, 1000);
  const TurnRules::Reply reply = rules_.Ask(&next, t(1000));
  EXPECT_EQ(Answer::kWait, reply.answer);
  EXPECT_EQ(t(1000) + TurnRules::kMaxYield, reply.until);
  // Past the yield the write is due and goes first, though the read waits.
  const long due = 1000 + us(TurnRules::kMaxYield);
  EXPECT_EQ(Answer::kWait, rules_.Ask(&next, t(due - 1)).answer);
  EXPECT_EQ(Answer::kGranted, rules_.Ask(&next, t(due)).answer);
}

TEST_F(TurnRulesTest, ADueWriteMakesArrivingReadsWait) {  // (4)
  readAlone(a_, 0, 0);
  TurnRules::Request holding = arriveRead(0);
  ASSERT_EQ(Answer::kGranted, rules_.Ask(&holding, t(0)).answer);
  TurnRules::Request w = arriveWrite(b_, 10);
  EXPECT_EQ(Answer::kWait, rules_.Ask(&w, t(10)).answer);
  // Before it is due, reads that come still take shares.
  TurnRules::Request early = arriveRead(20);
  EXPECT_EQ(Answer::kGranted, rules_.Ask(&early, t(20)).answer);
  rules_.EndRead(a_, t(30));
  // Due now: the reads that come wait, and the write goes once the shares
  // have ended.
  const long due = 10 + us(TurnRules::kMaxYield);
  EXPECT_EQ(Answer::kWait, rules_.Ask(&w, t(due)).answer);
  TurnRules::Request late = arriveRead(due + 10);
  EXPECT_EQ(Answer::kWait, rules_.Ask(&late, t(due + 10)).answer);
  rules_.EndRead(a_, t(due + 20));
  EXPECT_EQ(Answer::kGranted, rules_.Ask(&w, t(due + 30)).answer);
  rules_.EndWrite();
  EXPECT_EQ(Answer::kGranted, rules_.Ask(&late, t(due + 40)).answer);
}

TEST_F(TurnRulesTest, AReadWaitsForAWriteOnlyUntilItHasHeldTheTurnForTheWait) {
  // rule (5)
  TurnRules::Request w = arriveWrite(a_, 0);
  ASSERT_EQ(Answer::kGranted, rules_.Ask(&w, t(0)).answer);
  const long wait_us = us(Database::kReadTurnWait);
  TurnRules::Request soon = arriveRead(10000);
  const TurnRules::Reply reply = rules_.Ask(&soon, t(10000));
  EXPECT_EQ(Answer::kWait, reply.answer);
  EXPECT_EQ(t(wait_us), reply.until);
  EXPECT_EQ(Answer::kGiveUp, rules_.Ask(&soon, t(wait_us)).answer);
  // One that comes later does not wait at all.
  TurnRules::Request later = arriveRead(wait_us + 50000);
  EXPECT_EQ(Answer::kGiveUp, rules_.Ask(&later, t(wait_us + 50000)).answer);
  EXPECT_TRUE(rules_.TEST_Writing());
  EXPECT_EQ(0, rules_.TEST_Reading());
}

TEST_F(TurnRulesTest, WaitsEndAtTheirLimitAndWakeWhomTheyHeldBack) {  // (6)
  TurnRules::Request first = arriveWrite(a_, 0);
  ASSERT_EQ(Answer::kGranted, rules_.Ask(&first, t(0)).answer);
  // A write that was never due gives up quietly at its deadline.
  TurnRules::Request quick =
      rules_.ArriveWrite(b_, t(10), t(10) + microseconds(500));
  EXPECT_EQ(Answer::kWait, rules_.Ask(&quick, t(10)).answer);
  const TurnRules::Reply quiet = rules_.Ask(&quick, t(510));
  EXPECT_EQ(Answer::kGiveUp, quiet.answer);
  EXPECT_FALSE(quiet.wake_others);
  // A due one lets the reads it held back go.
  TurnRules::Request slow =
      rules_.ArriveWrite(b_, t(20), t(20) + milliseconds(10));
  const long due = 20 + us(TurnRules::kMaxYield);
  EXPECT_EQ(Answer::kWait, rules_.Ask(&slow, t(due)).answer);
  const TurnRules::Reply gave_up = rules_.Ask(&slow, t(10020));
  EXPECT_EQ(Answer::kGiveUp, gave_up.answer);
  EXPECT_TRUE(gave_up.wake_others);
  // The last waiting read that gives up lets a yielding write go.
  TurnRules::Request r1 = rules_.ArriveRead(t(20000), milliseconds(1));
  TurnRules::Request r2 = rules_.ArriveRead(t(20000), milliseconds(1));
  EXPECT_FALSE(rules_.Ask(&r1, t(21000)).wake_others);
  EXPECT_TRUE(rules_.Ask(&r2, t(21000)).wake_others);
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
      // goes ahead without a share (when, the rules' tests above say with
      // their own clock).
      const auto read = Clock::now();
      EXPECT_FALSE(tryRead(turn, milliseconds(100)));
      std::printf("[ figures  ] the read went ahead after %lld us\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::microseconds>(
                          Clock::now() - read)
                          .count()));
    });
    other.join();
  }
  EXPECT_TRUE(tryRead(turn, milliseconds(100)));
  EXPECT_TRUE(tryWrite(turn, Clock::now() + milliseconds(100)));
}

}  // namespace
}  // namespace parley
