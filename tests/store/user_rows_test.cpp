// UserRowCache: which kept rows still hold when a read transaction finds a
// later state, driven with states of the tests' own.
#include "store/user_rows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace parley {
namespace {

using Changes = UserRowCache::Changes;
using Outcome = UserRowCache::Outcome;

StoreState stateOf(std::uint64_t change, std::uint64_t inode = 7) {
  StoreState state;
  state.known = true;
  state.source[0] = 1;
  state.source[1] = inode;
  state.change = change;
  return state;
}

UserRowCache::Entry row(const std::string& name, const std::string& zone) {
  UserRowCache::Entry entry;
  entry.has_row = true;
  entry.id = 1;
  entry.name = name;
  entry.zone_known = true;
  entry.zone = zone;
  return entry;
}

// A cache in state 10 that keeps rows for addresses "a" and "b".
void fill(UserRowCache* cache) {
  ASSERT_TRUE(cache->Advance(stateOf(10)));
  cache->Put(stateOf(10), "a", row("Ann", "Asia/Tokyo"));
  cache->Put(stateOf(10), "b", row("Bert", "UTC"));
  cache->PutSeveralRows(stateOf(10), false);
}

void write(UserRowCache* cache, Changes changes, const std::string& ip,
           Outcome outcome) {
  UserRowCache::Write record(cache, changes, ip);
  record.End(outcome);
}

TEST(UserRowCacheTest, RowsHoldAcrossTheCommitsThatAccountForTheState) {
  struct Case {
    const char* what;
    // This process's writes between state 10 and the next state.
    std::vector<std::pair<Changes, Outcome>> writes;
    const char* changed_ip;  // of the kUserRows writes
    std::uint64_t next;      // the state the next transaction finds
    bool a_kept, b_kept, several_kept;
  };
  const Case kCases[] = {
      {"no write", {}, "", 10, true, true, true},
      {"one post", {{Changes::kMessages, Outcome::kOneCommit}}, "", 11, true,
       true, true},
      {"two posts",
       {{Changes::kMessages, Outcome::kOneCommit},
        {Changes::kMessages, Outcome::kOneCommit}},
       "", 12, true, true, true},
      {"a's row changed", {{Changes::kUserRows, Outcome::kOneCommit}}, "a", 11,
       false, true, false},
      {"a write that changed nothing, and another process's commit",
       {{Changes::kUserRows, Outcome::kNothing}}, "b", 11, false, false,
       false},
      {"another process's commit beside a post",
       {{Changes::kMessages, Outcome::kOneCommit}}, "", 12, false, false,
       false},
      {"a write of unknown outcome", {{Changes::kMessages, Outcome::kUnknown}},
       "", 11, false, false, false},
      {"a schema change", {{Changes::kAnything, Outcome::kOneCommit}}, "", 11,
       false, false, false},
  };
  for (const Case& c : kCases) {
    UserRowCache cache;
    fill(&cache);
    for (const auto& [changes, outcome] : c.writes) {
      write(&cache, changes, c.changed_ip, outcome);
    }
    ASSERT_TRUE(cache.Advance(stateOf(c.next))) << c.what;
    EXPECT_EQ(c.a_kept, cache.Find(stateOf(c.next), "a").has_value()) << c.what;
    EXPECT_EQ(c.b_kept, cache.Find(stateOf(c.next), "b").has_value()) << c.what;
    EXPECT_EQ(c.several_kept, cache.SeveralRows(stateOf(c.next)).has_value())
        << c.what;
    if (c.a_kept) {
      EXPECT_EQ("Asia/Tokyo", cache.Find(stateOf(c.next), "a")->zone) << c.what;
    }
  }
}

TEST(UserRowCacheTest, NothingIsUsedWhereItCannotBeToldWhetherItHolds) {
  UserRowCache cache;
  EXPECT_FALSE(cache.Advance(StoreState()));  // an unknown state
  fill(&cache);
  // Another file in the path's place.
  ASSERT_TRUE(cache.Advance(stateOf(11, 8)));
  EXPECT_FALSE(cache.Find(stateOf(11, 8), "a").has_value());

  fill(&cache);
  // A transaction older than the kept rows: nothing for it, nothing lost.
  EXPECT_FALSE(cache.Advance(stateOf(9)));
  EXPECT_FALSE(cache.Find(stateOf(9), "a").has_value());
  cache.Put(stateOf(9), "c", row("Cleo", "UTC"));
  EXPECT_TRUE(cache.Find(stateOf(10), "a").has_value());
  EXPECT_FALSE(cache.Find(stateOf(10), "c").has_value());

  // While a write is under way only the kept state itself may be used: the
  // write may have committed without being recorded yet.
  {
    UserRowCache::Write record(&cache, Changes::kMessages);
    EXPECT_TRUE(cache.Advance(stateOf(10)));
    EXPECT_FALSE(cache.Advance(stateOf(11)));
    record.End(Outcome::kOneCommit);
  }
  EXPECT_TRUE(cache.Advance(stateOf(11)));
  EXPECT_TRUE(cache.Find(stateOf(11), "a").has_value());

  // A write that threw counts as one of unknown outcome.
  try {
    UserRowCache::Write record(&cache, Changes::kMessages);
    throw 1;
  } catch (int) {
  }
  ASSERT_TRUE(cache.Advance(stateOf(12)));
  EXPECT_FALSE(cache.Find(stateOf(12), "a").has_value());
}

TEST(UserRowCacheTest, TheCounterWraps) {
  UserRowCache cache;
  ASSERT_TRUE(cache.Advance(stateOf(0xffffffffu)));
  cache.Put(stateOf(0xffffffffu), "a", row("Ann", "UTC"));
  write(&cache, Changes::kMessages, "", Outcome::kOneCommit);
  ASSERT_TRUE(cache.Advance(stateOf(0)));
  EXPECT_TRUE(cache.Find(stateOf(0), "a").has_value());
}

TEST(UserRowCacheTest, LongTextsAreNotKept) {
  UserRowCache cache;
  ASSERT_TRUE(cache.Advance(stateOf(1)));
  const std::string large(UserRowCache::kMaxEntryBytes, 'z');
  cache.Put(stateOf(1), "zone", row("Zed", large));
  cache.Put(stateOf(1), "name", row(large, "UTC"));
  std::optional<UserRowCache::Entry> zone = cache.Find(stateOf(1), "zone");
  ASSERT_TRUE(zone.has_value());
  EXPECT_EQ("Zed", zone->name);
  EXPECT_FALSE(zone->zone_known);  // read again each time it is wanted
  EXPECT_EQ("", zone->zone);
  EXPECT_FALSE(cache.Find(stateOf(1), "name").has_value());
  EXPECT_EQ(1u, cache.TEST_Size());
}

TEST(UserRowCacheTest, WhatIsKeptIsBounded) {
  UserRowCache cache;
  ASSERT_TRUE(cache.Advance(stateOf(1)));
  const std::string zone(500, 'z');
  const std::size_t each = UserRowCache::kEntryCost + 8 + 3 + zone.size();
  const std::size_t fit = UserRowCache::kMaxBytes / each;
  for (std::size_t i = 0; i < fit; ++i) {
    char ip[17];
    std::snprintf(ip, sizeof ip, "%08zx", i);  // 8 digits while i < 2^32
    cache.Put(stateOf(1), ip, row("Ann", zone));
  }
  EXPECT_EQ(fit, cache.TEST_Size());
  cache.Put(stateOf(1), "00000000", row("Ann", zone));  // replaces one
  EXPECT_EQ(fit, cache.TEST_Size());
  cache.Put(stateOf(1), "one more", row("Ann", zone));
  EXPECT_EQ(1u, cache.TEST_Size());
}

}  // namespace
}  // namespace parley
