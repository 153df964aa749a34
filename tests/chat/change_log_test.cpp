/*
 * Checks the log that numbers changes as they are appended and hands back those after a given
 * number. Each test builds its own objects, with neither a server nor a store behind them. The
 * first test drives the bound on the count, the second the bound on the bytes, and the last asks
 * single changes whom they concern.
 */
#include "chat/change_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace parley {
namespace {

std::vector<Change> deletes(std::initializer_list<std::int64_t> ids) {
  std::vector<Change> out;
  for (std::int64_t id : ids) {
    Change c;
    c.kind = Change::Kind::kDelete;
    c.id = id;
    out.push_back(c);
  }
  return out;
}

TEST(ChangeLogTest, NumbersFollowTheStartAndTheWindowIsKept) {
  ChangeLog log(100, 3);
  EXPECT_EQ(100u, log.Last());
  std::vector<std::shared_ptr<const Change>> got;
  EXPECT_TRUE(log.After(100, &got));
  EXPECT_TRUE(got.empty());
  // Append returns the last number it gave: from a start of 100, two changes take 101 and 102.
  EXPECT_EQ(102u, log.Append(deletes({7, 8})));
  // 103 and 104 make four changes, one above the window of three, so 101 (id 7) goes.
  EXPECT_EQ(104u, log.Append(deletes({9, 10})));
  struct Case {
    std::uint64_t after;
    bool known;
    std::vector<std::int64_t> ids;
  };
  for (const Case& c : std::vector<Case>{{104, true, {}},
                                         {103, true, {10}},
                                         {101, true, {8, 9, 10}},
                                         {100, false, {}},  // 101 is gone
                                         {0, false, {}},
                                         {105, false, {}}}) {  // never given
    got.clear();
    EXPECT_EQ(c.known, log.After(c.after, &got)) << c.after;
    std::vector<std::int64_t> ids;
    for (const auto& change : got) ids.push_back(change->id);
    EXPECT_EQ(c.ids, ids) << c.after;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(c.after + 1 + i, got[i]->seq);
    }
  }
}

TEST(ChangeLogTest, ChangesBeyondTheByteBoundAreDroppedButTheNewest) {
  ChangeLog log(0, 100, 10);
  std::vector<Change> two(2);
  two[0].content = "123456";
  two[1].content = "123456";
  // Two contents of 6 bytes exceed the bound of 10, so number 1 goes although the count bound of
  // 100 is far off.
  log.Append(std::move(two));
  std::vector<std::shared_ptr<const Change>> got;
  EXPECT_FALSE(log.After(0, &got));
  EXPECT_TRUE(log.After(1, &got));
  ASSERT_EQ(1u, got.size());
  std::vector<Change> big(1);
  big[0].content = std::string(100, 'x');
  // These 100 bytes exceed the bound alone, yet number 3 stays because it is the newest.
  log.Append(std::move(big));
  got.clear();
  EXPECT_TRUE(log.After(2, &got));
  EXPECT_EQ(1u, got.size());
}

TEST(ChangeLogTest, AResetConcernsItsViewersOrEveryone) {
  Change all;
  EXPECT_TRUE(all.Concerns("127.0.0.2"));
  Change one;
  one.only = std::make_shared<const std::unordered_set<std::string>>(
      std::unordered_set<std::string>{"127.0.0.2"});
  EXPECT_TRUE(one.Concerns("127.0.0.2"));
  EXPECT_FALSE(one.Concerns("127.0.0.3"));
}

}  // namespace
}  // namespace parley
