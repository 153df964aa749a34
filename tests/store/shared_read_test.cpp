#include "store/shared_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace parley {
namespace {

TEST(SharedReadTest, ALoneCallerReadsItself) {
  SharedRead<int> shared(2);
  int reads = 0;
  EXPECT_EQ(1, shared.Get([&] { return ++reads; }));
  EXPECT_EQ(2, shared.Get([&] { return ++reads; }));
}

// Waits until `shared` has `n` callers waiting for the read not begun.
template <typename T>
void waitJoined(SharedRead<T>& shared, int n) {
  while (shared.TEST_Joined() != n) std::this_thread::yield();
}

// While the reads allowed at once are held, every caller that asks waits
// for the one next read, begun after all of them asked: exactly one more
// read, whose result they all get.
TEST(SharedReadTest, CallersWhileReadsRunShareTheNextRead) {
  constexpr int kCallers = 8;
  for (int at_once : {1, 2}) {
    SharedRead<long> shared(at_once);
    std::atomic<long> begun{0};  // reads begun so far, numbered from 1
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<bool> release{false};
    const auto read = [&] {
      const long number = ++begun;
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      release.wait(false);
      --running;
      return number;
    };
    std::vector<std::thread> holders;
    std::vector<long> held(at_once);
    for (int h = 0; h < at_once; ++h) {
      holders.emplace_back([&, h] { held[h] = shared.Get(read); });
      while (begun.load() != h + 1) std::this_thread::yield();
    }
    std::vector<std::thread> callers;
    std::vector<long> got(kCallers);
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] { got[c] = shared.Get(read); });
    }
    waitJoined(shared, kCallers);
    release = true;
    release.notify_all();
    for (std::thread& t : holders) t.join();
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(at_once + 1, begun.load()) << at_once;
    EXPECT_EQ(at_once, most.load()) << at_once;
    for (int h = 0; h < at_once; ++h) EXPECT_EQ(h + 1, held[h]) << at_once;
    EXPECT_EQ(std::vector<long>(kCallers, at_once + 1), got) << at_once;
  }
}

// Many callers at once: never more reads at once than allowed, and every
// caller's result comes from a read that began after its call.
TEST(SharedReadTest, CallersAtOnceGetReadsThatBeginAfterTheirCalls) {
  for (int at_once : {1, 2}) {
    SharedRead<long> shared(at_once);
    std::atomic<long> begun{0};  // reads begun so far, numbered from 1
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> calls{0};
    std::atomic<int> early{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          const long asked_after = begun.load();
          const long got = shared.Get([&] {
            const long number = ++begun;
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            --running;
            return number;
          });
          ++calls;
          if (got <= asked_after) ++early;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, early.load()) << at_once;
    EXPECT_LE(most.load(), at_once);
    std::printf("at most %d at once: %ld reads for %d calls\n", at_once,
                begun.load(), calls.load());
  }
}

// A read that throws gives its caller the exception and gives back its
// slot; the callers that joined it read again.
TEST(SharedReadTest, ACallerWhoseReadThrowsHoldsUpNoOne) {
  SharedRead<int> shared(1);
  EXPECT_THROW(shared.Get([]() -> int { throw std::runtime_error("failed"); }),
               std::runtime_error);
  std::atomic<int> reads{0};
  EXPECT_EQ(1, shared.Get([&] { return ++reads; }));

  // One caller holds the slot while two more ask: they share the next read,
  // which the first of them (the thrower) makes; the other reads again.
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    shared.Get([&] {
      holding = true;
      release.wait(false);
      return ++reads;
    });
  });
  while (!holding.load()) std::this_thread::yield();
  std::atomic<int> thrower_got{0};
  std::thread thrower([&] {
    try {
      thrower_got = shared.Get([&]() -> int { throw std::runtime_error("failed"); });
    } catch (const std::runtime_error&) {
      thrower_got = -1;
    }
  });
  waitJoined(shared, 1);
  std::atomic<int> joiner_got{0};
  std::thread joiner([&] { joiner_got = shared.Get([&] { return 100 + ++reads; }); });
  waitJoined(shared, 2);
  release = true;
  release.notify_all();
  holder.join();
  thrower.join();
  joiner.join();
  EXPECT_EQ(-1, thrower_got.load());
  EXPECT_EQ(103, joiner_got.load());
}

}  // namespace
}  // namespace parley
