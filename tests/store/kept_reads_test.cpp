// KeptReads: which read replaces the kept one, and the read of the rows that
// one caller makes for the others that want the same state.
#include "store/kept_reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace parley {
namespace {

StoreState stateOf(std::uint64_t change, std::uint64_t source = 1) {
  StoreState state;
  state.known = true;
  state.source[0] = source;
  state.change = change;
  return state;
}

std::shared_ptr<const UserRows> rowsIn(const StoreState& state,
                                       const std::string& name) {
  auto rows = std::make_shared<UserRows>();
  rows->state = state;
  rows->rows["10.0.0.1"] = UserRows::Row{name, ""};
  return rows;
}

TEST(KeptReadsTest, AnOlderReadDoesNotReplaceANewerOne) {
  struct Case {
    StoreState kept, read;
    bool replaces;
  };
  const Case cases[] = {
      {stateOf(5), stateOf(6), true},
      {stateOf(5), stateOf(5), true},
      {stateOf(6), stateOf(5), false},
      {stateOf(6), stateOf(5, 2), true},  // another database's
      {stateOf(5), StoreState(), false},  // an unknown state is not kept
  };
  for (const Case& c : cases) {
    KeptReads kept;
    kept.KeepRows(rowsIn(c.kept, "kept"));
    kept.KeepCount(c.kept, 1);
    kept.KeepRows(rowsIn(c.read, "read"));
    kept.KeepCount(c.read, 2);
    const bool replaced = kept.LatestRows()->NameOf("10.0.0.1") == "read";
    EXPECT_EQ(replaced, c.replaces) << c.kept.change << " " << c.read.change;
    EXPECT_EQ(kept.LatestCount()->count, c.replaces ? 2 : 1);
  }
}

TEST(KeptReadsTest, RowsAreReadOnceForAStateAndNotKeptOnAFailure) {
  KeptReads kept;
  int reads = 0;
  const auto read = [&](std::shared_ptr<const UserRows> rows) {
    return [&reads, rows] {
      ++reads;
      return rows;
    };
  };
  EXPECT_EQ(kept.RowsFor(stateOf(3), read(nullptr)), nullptr);
  EXPECT_EQ(kept.RowsIn(stateOf(3)), nullptr);
  const auto rows = rowsIn(stateOf(3), "ann");
  EXPECT_EQ(kept.RowsFor(stateOf(3), read(rows)), rows);
  EXPECT_EQ(kept.RowsFor(stateOf(3), read(nullptr)), rows);
  EXPECT_EQ(reads, 2);
  // An unknown state is read each time and not kept.
  EXPECT_NE(kept.RowsFor(StoreState(), read(rowsIn(StoreState(), "x"))),
            nullptr);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(kept.LatestRows(), rows);
}

// A caller that asks while another reads the same state waits for that
// read; when it fails, the caller reads for itself.
TEST(KeptReadsTest, AWaitingCallerGetsTheReadOrReadsItselfAfterAFailure) {
  for (const bool leader_fails : {false, true}) {
    KeptReads kept;
    const StoreState state = stateOf(9);
    const auto rows = rowsIn(state, "ann");
    std::atomic<bool> leading{false};
    std::atomic<bool> release{false};
    std::thread leader([&] {
      kept.RowsFor(state, [&]() -> std::shared_ptr<const UserRows> {
        leading = true;
        while (!release) std::this_thread::yield();
        return leader_fails ? nullptr : rows;
      });
    });
    while (!leading) std::this_thread::yield();
    std::atomic<int> follower_reads{0};
    std::shared_ptr<const UserRows> got;
    std::thread follower([&] {
      got = kept.RowsFor(state, [&] {
        ++follower_reads;
        return rowsIn(state, "own");
      });
    });
    while (kept.TEST_Reading(state) < 2) std::this_thread::yield();
    release = true;
    leader.join();
    follower.join();
    EXPECT_EQ(follower_reads.load(), leader_fails ? 1 : 0);
    EXPECT_EQ(got->NameOf("10.0.0.1"), leader_fails ? "own" : "ann");
  }
}

}  // namespace
}  // namespace parley
