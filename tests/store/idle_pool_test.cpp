// IdlePool: the idle connections kept, the limit on those open and the
// wait for one, the generation that retires every connection open, driven
// with a connection type of the test's own.
#include "store/idle_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace parley {
namespace {

struct FakeConnection {
  std::uint64_t generation = 0;
  bool reusable = true;
  int* closed;
  explicit FakeConnection(int* closed_count) : closed(closed_count) {}
  ~FakeConnection() { ++*closed; }
};

using Pool = IdlePool<FakeConnection>;

std::unique_ptr<FakeConnection> opened(const Pool::Taken& taken, int* closed) {
  EXPECT_TRUE(taken.open);
  auto c = std::make_unique<FakeConnection>(closed);
  c->generation = taken.generation;
  return c;
}

TEST(IdlePoolTest, KeepsAtMostItsIdleAndWaitsForAFreeOneAtItsLimit) {
  int closed = 0;
  Pool pool({.max_idle = 1, .max_open = 2, .wait = std::chrono::milliseconds(50)},
            [](const FakeConnection& c) { return c.reusable; });
  auto a = opened(pool.Take({}), &closed);
  auto b = opened(pool.Take({}), &closed);
  EXPECT_EQ(pool.InUse(), 2);
  // At the limit: no right to open, after the wait.
  const Pool::Taken none = pool.Take({});
  EXPECT_FALSE(none.open);
  EXPECT_EQ(none.idle, nullptr);
  // One given back while another waits is handed to it.
  FakeConnection* const a_was = a.get();
  std::thread returner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pool.Return(std::move(a));
  });
  Pool::Taken got;
  for (;;) {  // the 50 ms wait may end before the return on a slow machine
    got = pool.Take({});
    if (got.idle != nullptr) break;
  }
  returner.join();
  EXPECT_EQ(got.idle.get(), a_was);
  // Past max_idle, and one not reusable, are closed when returned.
  b->reusable = false;
  pool.Return(std::move(b));
  EXPECT_EQ(closed, 1);
  pool.Return(std::move(got.idle));
  EXPECT_EQ(pool.IdleCount(), 1u);
  // An idle one the taker refuses is closed, and its place is free.
  const Pool::Taken fresh =
      pool.Take([](FakeConnection&) { return false; });
  EXPECT_EQ(closed, 2);
  EXPECT_TRUE(fresh.open);
  pool.OpenFailed();
  EXPECT_EQ(pool.OpenCount(), 0u);
  EXPECT_EQ(pool.InUse(), 0);
}

TEST(IdlePoolTest, ARenewalRetiresEveryConnectionOpenBeforeIt) {
  int closed = 0;
  Pool pool({.max_idle = 4}, {});
  auto idle = opened(pool.Take({}), &closed);
  auto in_use = opened(pool.Take({}), &closed);
  const Pool::Taken opening = pool.Take({});  // opened across the renewal
  pool.Return(std::move(idle));
  const std::uint64_t old = pool.Generation();
  EXPECT_TRUE(pool.Renew(old));
  EXPECT_FALSE(pool.Renew(old));  // another caller renewed already
  EXPECT_EQ(closed, 1);           // the idle one
  pool.Return(std::move(in_use));
  pool.Return(opened(opening, &closed));
  EXPECT_EQ(closed, 3);
  EXPECT_EQ(pool.IdleCount(), 0u);
  pool.Return(opened(pool.Take({}), &closed));
  EXPECT_EQ(pool.IdleCount(), 1u);
}

}  // namespace
}  // namespace parley
