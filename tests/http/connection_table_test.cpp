/*
 * Exercises the table of open connections: the cap per address, the counts it keeps, and how a
 * shutdown cuts connections and waits for them. Admit gives an entry or null, and an entry stays
 * counted until it is handed to Leave. The last Leave is what ends WaitUntilEmpty.
 */
#include "http/connection_table.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace parley {
namespace {

TEST(ConnectionTableTest, AnAddressHoldsAtMostItsCapAndUncappedOnesAny) {
  ConnectionTable table(2, {"10.0.0.9"});
  std::vector<ConnectionTable::Entry*> a;
  a.push_back(table.Admit("10.0.0.1", 100));
  a.push_back(table.Admit("10.0.0.1", 101));
  ASSERT_NE(nullptr, a[0]);
  ASSERT_NE(nullptr, a[1]);
  EXPECT_EQ(nullptr, table.Admit("10.0.0.1", 102));
  EXPECT_EQ(2u, table.CountOf("10.0.0.1"));
  ConnectionTable::Entry* other = table.Admit("10.0.0.2", 103);
  EXPECT_NE(nullptr, other);
  std::vector<ConnectionTable::Entry*> proxy;
  for (int i = 0; i < 5; ++i) {
    // This address is on the uncapped list, so five entries pass a cap of two.
    proxy.push_back(table.Admit("10.0.0.9", 110 + i));
    EXPECT_NE(nullptr, proxy.back()) << i;
  }
  // Two, one and five entries; the refused Admit left nothing behind.
  EXPECT_EQ(8u, table.size());
  table.Leave(a[0]);
  EXPECT_EQ(1u, table.CountOf("10.0.0.1"));
  a[0] = table.Admit("10.0.0.1", 104);
  EXPECT_NE(nullptr, a[0]);
  for (auto* e : a) table.Leave(e);
  for (auto* e : proxy) table.Leave(e);
  table.Leave(other);
  EXPECT_EQ(0u, table.size());
  EXPECT_EQ(0u, table.CountOf("10.0.0.1"));
}

TEST(ConnectionTableTest, NoCapAdmitsEveryConnection) {
  ConnectionTable table(0, {});
  std::vector<ConnectionTable::Entry*> all;
  for (int i = 0; i < 1000; ++i) all.push_back(table.Admit("::1", i));
  for (auto* e : all) ASSERT_NE(nullptr, e);
  for (auto* e : all) table.Leave(e);
  EXPECT_EQ(0u, table.size());
}

TEST(ConnectionTableTest, CutAllEndsTheWaitsOnTheSocketsAndTheLastLeaveEndsTheWait) {
  ConnectionTable table(0, {});
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  ConnectionTable::Entry* entry = table.Admit("peer", pair[0]);
  // The deadline has already passed, so with one entry present the answer is false.
  EXPECT_FALSE(table.WaitUntilEmpty(ConnectionTable::Clock::now()));
  std::thread reader([&] {
    char c;
    // Blocks until the cut; then the connection leaves.
    EXPECT_EQ(0, ::read(pair[0], &c, 1));
    table.Leave(entry);
  });
  // The cut may come before or during the reader's read; either way the read must return end of
  // file.
  table.CutAll();
  EXPECT_TRUE(table.WaitUntilEmpty(std::nullopt));
  reader.join();
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace parley
