#include "store/read_write_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace parley {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = ReadWriteGate::Clock;

// The time `us` microseconds into a test of the rules.
Clock::time_point t(long us) {
  return Clock::time_point(std::chrono::hours(1)) + microseconds(us);
}
// Two threads' tokens for the rules.
const std::thread::id kMe = std::this_thread::get_id();
const std::thread::id kOther = [] {
  std::thread::id id;
  std::thread t([&id] { id = std::this_thread::get_id(); });
  t.join();
  return id;
}();
constexpr long kQuietUs = GateRules::kQuietPeriod.count();
constexpr long kYieldUs =
    std::chrono::duration_cast<microseconds>(GateRules::kMaxYield).count();

// The rules on a clock of the test's own: every step names the time.
TEST(GateRulesTest, AWriteWaitsForTheSharesAndAQuietPeriod) {
  GateRules rules;
  ASSERT_TRUE(rules.TryRead(t(0)));
  rules.WriteArrives(t(10), kMe);
  Clock::time_point until;
  EXPECT_FALSE(rules.TryWrite(t(10), &until));
  EXPECT_EQ(Clock::time_point::max(), until);  // until the share ends
  // Before the write is due, reads still come in beside the waiting write.
  ASSERT_TRUE(rules.TryRead(t(20)));
  rules.ReadEnds(t(30), kMe);
  rules.ReadEnds(t(40), kOther);
  EXPECT_FALSE(rules.TryWrite(t(50), &until));
  EXPECT_EQ(t(40 + kQuietUs), until);
  EXPECT_TRUE(rules.TryWrite(t(40 + kQuietUs), &until));
  EXPECT_TRUE(rules.TEST_Writing());
  // A write holds the gate alone.
  EXPECT_FALSE(rules.TryRead(t(200)));
  rules.WriteEnds();
  EXPECT_TRUE(rules.TryRead(t(300)));
  EXPECT_EQ(1, rules.TEST_Reading());
}

TEST(GateRulesTest, ALonePosterNeedsNoQuietPeriod) {
  GateRules rules;
  Clock::time_point until;
  // Writes each after its own look-up: once the last write was its own
  // too, the next goes at once.
  long at = 0;
  for (int i = 0; i < 3; ++i, at += 1000) {
    ASSERT_TRUE(rules.TryRead(t(at)));
    rules.ReadEnds(t(at + 10), kMe);
    rules.WriteArrives(t(at + 11), kMe);
    const bool at_once = rules.TryWrite(t(at + 11), &until);
    EXPECT_EQ(i > 0, at_once) << i;
    if (!at_once) {
      EXPECT_TRUE(rules.TryWrite(t(at + 10 + kQuietUs), &until));
    }
    rules.WriteEnds();
  }
  // Another's read came last, or another's write: the quiet period holds.
  ASSERT_TRUE(rules.TryRead(t(at)));
  rules.ReadEnds(t(at + 10), kOther);
  rules.WriteArrives(t(at + 11), kMe);
  EXPECT_FALSE(rules.TryWrite(t(at + 11), &until));
  EXPECT_EQ(t(at + 10 + kQuietUs), until);
  EXPECT_TRUE(rules.TryWrite(t(at + 10 + kQuietUs), &until));
  rules.WriteEnds();
  at += 1000;
  rules.WriteArrives(t(at), kOther);
  EXPECT_TRUE(rules.TryWrite(t(at), &until));
  rules.WriteEnds();
  ASSERT_TRUE(rules.TryRead(t(at + 1)));
  rules.ReadEnds(t(at + 10), kMe);
  rules.WriteArrives(t(at + 11), kMe);
  EXPECT_FALSE(rules.TryWrite(t(at + 11), &until));
}

TEST(GateRulesTest, ReadsHoldAWriteBackForAtMostTheYield) {
  GateRules rules;
  rules.WriteArrives(t(0), kMe);
  // A stream of short reads, each ending just before the next begins.
  long now = 0;
  for (; now < kYieldUs; now += 10) {
    ASSERT_TRUE(rules.TryRead(t(now))) << now;
    rules.ReadEnds(t(now + 5), kOther);
    Clock::time_point until;
    ASSERT_FALSE(rules.TryWrite(t(now + 5), &until)) << now;
    EXPECT_LE(until, t(kYieldUs));
  }
  // Due: later reads wait, and the write goes once the shares have ended.
  EXPECT_FALSE(rules.TryRead(t(kYieldUs)));
  Clock::time_point until;
  EXPECT_TRUE(rules.TryWrite(t(kYieldUs), &until));
}

TEST(GateRulesTest, AWriteThatGivesUpHoldsNoReadBack) {
  GateRules rules;
  rules.WriteArrives(t(0), kMe);
  EXPECT_FALSE(rules.TryRead(t(kYieldUs)));
  rules.WriteGivesUp();
  EXPECT_TRUE(rules.TryRead(t(kYieldUs)));
}

// Tries the gate and gives it back at once when it came.
bool tryWrite(ReadWriteGate& gate, Clock::time_point deadline) {
  if (!gate.LockUntil(deadline)) return false;
  gate.Unlock();
  return true;
}
bool tryRead(ReadWriteGate& gate, milliseconds wait) {
  if (!gate.LockSharedWithin(wait)) return false;
  gate.UnlockShared();
  return true;
}

TEST(ReadWriteGateTest, AWriteHoldsTheGateAlone) {
  ReadWriteGate gate;
  if (!gate.LockUntil(Clock::now() + milliseconds(100))) {
    FAIL() << "the free gate was not given";
  }
  {
    const ReadWriteGate::Held held(&gate);
    std::thread other([&gate] {
      EXPECT_FALSE(tryWrite(gate, Clock::now() - milliseconds(1)));
      EXPECT_FALSE(tryWrite(gate, Clock::now() + milliseconds(20)));
      EXPECT_FALSE(tryRead(gate, milliseconds(0)));
      EXPECT_FALSE(tryRead(gate, milliseconds(20)));
    });
    other.join();
  }
  EXPECT_TRUE(tryRead(gate, milliseconds(0)));
  EXPECT_TRUE(tryWrite(gate, Clock::now() + milliseconds(100)));
}

TEST(ReadWriteGateTest, ReadsShareTheGateAndHoldAWriteBack) {
  ReadWriteGate gate;
  if (!gate.LockSharedWithin(milliseconds(0))) FAIL() << "no share";
  {
    const ReadWriteGate::HeldShared held(&gate);
    std::thread other([&gate] {
      EXPECT_TRUE(tryRead(gate, milliseconds(0)));
      EXPECT_FALSE(tryWrite(gate, Clock::now() + milliseconds(20)));
      // A write that gave up holds no read back.
      EXPECT_TRUE(tryRead(gate, milliseconds(0)));
    });
    other.join();
  }
  EXPECT_TRUE(tryWrite(gate, Clock::now() + milliseconds(100)));
}

// A waiting write goes before the reads that come once it is due, and gets
// in once the last share has ended.
TEST(ReadWriteGateTest, AWaitingWriteGoesBeforeLaterReads) {
  ReadWriteGate gate;
  if (!gate.LockSharedWithin(milliseconds(0))) FAIL() << "no share";
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    // Far enough that only the share it waits for can end its wait.
    if (gate.LockUntil(Clock::now() + std::chrono::seconds(60))) {
      wrote = true;
      gate.Unlock();
    }
  });
  // Once the write waits, a new read times out instead of taking a share.
  while (tryRead(gate, milliseconds(0))) std::this_thread::yield();
  EXPECT_FALSE(wrote.load());
  gate.UnlockShared();
  writer.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_TRUE(tryRead(gate, milliseconds(0)));
}

}  // namespace
}  // namespace parley
