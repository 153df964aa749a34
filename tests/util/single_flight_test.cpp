/*
 * Checks three helpers for shared work: SingleFlight, which lets one caller compute for all who
 * join the same key, ScopedGuard and BoundedCache. In a flight the first to Join leads, the others
 * Wait, and Finish hands them the value and ends the flight. The tests also cover a flight closed
 * to newcomers, a leader lost to an exception, and eviction by both entry count and bytes.
 */
#include "util/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/bounded_cache.h"
#include "util/scoped_guard.h"

namespace parley {
namespace {

using Flights = SingleFlight<int, int>;

TEST(SingleFlightTest, OneLeadsTheOthersOfTheKeyFollowOtherKeysLeadTheirOwn) {
  Flights flights;
  Flights::Call leader = flights.Join(1);
  Flights::Call other = flights.Join(2);
  ASSERT_TRUE(leader.leader());
  ASSERT_TRUE(other.leader());
  // Finish may only run once all four threads have joined. A thread that came later would find the
  // flight over and lead a new one, failing its check.
  std::atomic<int> joined{0};
  std::vector<int> got(4, 0);
  std::vector<std::thread> followers;
  for (int& slot : got) {
    followers.emplace_back([&] {
      Flights::Call call = flights.Join(1);
      EXPECT_FALSE(call.leader());
      ++joined;
      slot = call.Wait().value_or(-1);
    });
  }
  while (joined < 4) std::this_thread::yield();
  leader.Finish(7);
  for (std::thread& t : followers) t.join();
  for (int v : got) EXPECT_EQ(7, v);
  EXPECT_TRUE(flights.Join(1).leader());  // the flight ended with Finish
  // The leaders were those of key 1, key 2 and the Join just above; the four followers do not
  // count.
  EXPECT_EQ(3u, flights.TEST_Led());
}

TEST(SingleFlightTest, AClosedFlightTakesNoLaterCallersButKeepsItsOwn) {
  Flights flights;
  // The leader passes false and the follower true, so AnyWant below gets its yes from the
  // follower, and still does after Close.
  Flights::Call leader = flights.Join(0, false);
  Flights::Call early = flights.Join(0, true);
  leader.Close();
  EXPECT_TRUE(leader.AnyWant());
  // The first flight is closed but not yet finished, so this caller starts a second one for the
  // same key beside it.
  Flights::Call late = flights.Join(0);
  EXPECT_TRUE(late.leader());
  leader.Finish(1);
  EXPECT_EQ(1, early.Wait().value());
}

TEST(SingleFlightTest, ALeaderThatEndsWithoutFinishGivesItsFollowersNothing) {
  Flights flights;
  // Declared outside the try block so that it outlives the leader, which is destroyed as the
  // exception unwinds. Wait must then return empty instead of blocking for good.
  Flights::Call follower;
  try {
    Flights::Call leader = flights.Join(0);
    follower = flights.Join(0);
    throw std::runtime_error("the computation failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(follower.Wait().has_value());
  EXPECT_TRUE(flights.Join(0).leader());
}

TEST(ScopedGuardTest, RunsAtTheEndOfTheScopeUnlessDismissed) {
  int runs = 0;
  {
    ScopedGuard guard([&] { ++runs; });
  }
  {
    ScopedGuard guard([&] { ++runs; });
    guard.Dismiss();
  }
  EXPECT_EQ(1, runs);
}

TEST(BoundedCacheTest, TheEntryLeastLatelyUsedGoesFirstWithinEntriesAndBytes) {
  // Room for two entries and ten bytes in total; each value serves as its own size.
  BoundedCache<int, int> cache({2, 10},
                               [](const int& v) { return std::size_t(v); });
  EXPECT_TRUE(cache.Put(1, 4));
  EXPECT_TRUE(cache.Put(2, 4));
  EXPECT_EQ(4, cache.Find(1).value());  // 2 is now the least lately used
  EXPECT_TRUE(cache.Put(3, 4));
  EXPECT_FALSE(cache.Find(2).has_value());
  EXPECT_TRUE(cache.Put(3, 6));  // replaces; 4 + 6 bytes still fit
  EXPECT_EQ(2u, cache.Size());
  // 4 + 6 + 5 is 15; dropping key 1 leaves 11, still over ten, so key 3 goes as well and only the
  // new entry stays.
  EXPECT_TRUE(cache.Put(4, 5));  // 15 bytes: 1 goes, then 3
  EXPECT_EQ(1u, cache.Size());
  EXPECT_FALSE(cache.Put(5, 11));  // over the bound alone
  EXPECT_FALSE(cache.Find(5).has_value());
  cache.SetLimits({0});
  EXPECT_FALSE(cache.Put(6, 1));  // capacity zero keeps nothing
  // Nothing stored earlier is left under the new limits either.
  EXPECT_EQ(0u, cache.Size());
}

}  // namespace
}  // namespace parley
