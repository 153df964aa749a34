/*
 * Exercises a table of client addresses kept in order of last sighting, which lets expiry walk
 * from the oldest entry and stop at the first one still young enough. The times come from the
 * tests, as time points given to Update or as a callable given to Expire, so nothing here sleeps.
 * The last test compares version numbers to tell whether the set of addresses changed.
 */
#include "chat/presence_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace parley {
namespace {

using Clock = PresenceTable::Clock;
using std::chrono::seconds;

std::vector<std::string> order(const PresenceTable& table) {
  std::vector<std::string> ips;
  for (const auto& entry : table) ips.push_back(entry.first);
  return ips;
}

TEST(PresenceTableTest, KeepsEntriesOldestFirst) {
  PresenceTable table;
  const Clock::time_point t0{seconds(100)};
  table.Update("a", t0);
  table.Update("b", t0 + seconds(1));
  table.Update("c", t0 + seconds(2));
  // A known address moves instead of getting a second entry: seen again at 103 s, "a" goes behind
  // "c" at 102 s.
  table.Update("a", t0 + seconds(3));
  EXPECT_EQ((std::vector<std::string>{"b", "c", "a"}), order(table));
  // A clock that went back puts the entry among the later ones in order.
  table.Update("d", t0 + seconds(1));
  // "d" ties with "b" at 101 s and lands after it, but before "c" at 102 s.
  EXPECT_EQ((std::vector<std::string>{"b", "d", "c", "a"}), order(table));
  table.Update("c", t0);
  EXPECT_EQ((std::vector<std::string>{"c", "b", "d", "a"}), order(table));
  EXPECT_EQ(4u, table.size());
  EXPECT_EQ(1u, table.count("d"));
  EXPECT_EQ(0u, table.count("e"));
}

TEST(PresenceTableTest, ExpiryVisitsOnlyWhatItRemovesAndOneMore) {
  PresenceTable table;
  const Clock::time_point t0{seconds(100)};
  for (int i = 0; i < 1000; ++i) {
    table.Update("10.0.0." + std::to_string(i), t0 + std::chrono::milliseconds(i));
  }
  int readings = 0;
  Clock::time_point now = t0 + seconds(10) + std::chrono::milliseconds(5);
  auto clock = [&] {
    ++readings;
    return now;
  };
  // Older than 10 s: the entries seen at t0 + 0 to 4 ms; the one at 5 ms is
  // exactly 10 s old and stays.
  EXPECT_EQ(5u, table.Expire(clock, seconds(10)));
  // The clock is read once per entry looked at: five that go and the sixth that ends the walk, out
  // of 1000.
  EXPECT_EQ(6, readings);
  EXPECT_EQ(995u, table.size());
  EXPECT_EQ("10.0.0.5", table.begin()->first);
}

TEST(PresenceTableTest, VersionMovesWithTheSetOfAddressesOnly) {
  PresenceTable table;
  const Clock::time_point t0{seconds(100)};
  const std::uint64_t empty = table.version();
  table.Update("a", t0);
  const std::uint64_t one = table.version();
  EXPECT_NE(empty, one);
  // A new sighting changes the time of "a" but adds no address, so the version must stay.
  table.Update("a", t0 + seconds(1));
  EXPECT_EQ(one, table.version());
  table.Update("b", t0 + seconds(2));
  const std::uint64_t two = table.version();
  EXPECT_NE(one, two);
  // At t0 + 11.5 s, "a" was last seen 10.5 s ago and goes, while "b" at 9.5 s stays.
  EXPECT_EQ(1u, table.Expire([&] { return t0 + std::chrono::milliseconds(11500); },
                             seconds(10)));
  EXPECT_NE(two, table.version());
  const std::uint64_t after_expiry = table.version();
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_NE(after_expiry, table.version());
}

}  // namespace
}  // namespace parley
