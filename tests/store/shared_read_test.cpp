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

// Many callers at once: far fewer reads than calls, never more at once than
// allowed, and every caller's result comes from a read that began after its
// call.
TEST(SharedReadTest, CallersAtOnceShareReadsThatBeginAfterTheirCalls) {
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
    EXPECT_LT(begun.load(), calls.load()) << at_once;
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
  // which throws when the thrower makes it.
  std::atomic<bool> release{false};
  std::thread holder([&] {
    shared.Get([&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return ++reads;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::atomic<int> thrower_got{0};
  std::thread thrower([&] {
    try {
      thrower_got = shared.Get([&]() -> int { throw std::runtime_error("failed"); });
    } catch (const std::runtime_error&) {
      thrower_got = -1;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::atomic<int> joiner_got{0};
  std::thread joiner([&] { joiner_got = shared.Get([&] { return 100 + ++reads; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  holder.join();
  thrower.join();
  joiner.join();
  EXPECT_GT(joiner_got.load(), 100);
  // The thrower threw, or the joiner's read was the shared one.
  EXPECT_TRUE(thrower_got.load() == -1 || thrower_got.load() == joiner_got.load());
}

}  // namespace
}  // namespace parley
