#include "store/post_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"

namespace parley {
namespace {

// The batch is driven through the store, as posts reach it. Hold() keeps
// the first write statement from running until Release(), so that posts
// can be queued behind it, counted by the store.
class PostBatchTest : public DatabaseTest {
 protected:
  void TearDown() override {
    Release();
    db_->TEST_SetBeforeWrite(nullptr);
    DatabaseTest::TearDown();
  }

  // The first write statement after this waits for Release; `then` runs
  // before every write statement.
  void Hold(std::function<void(int call)> then = nullptr) {
    db_->TEST_SetBeforeWrite([this, then] {
      const int call = ++calls_;
      if (call == 1) {
        writing_ = true;
        writing_.notify_all();
        released_.wait(false);
      }
      if (then) then(call);
    });
  }
  void WaitWriting() { writing_.wait(false); }
  void Release() {
    released_ = true;
    released_.notify_all();
  }
  // Waits until `n` posts are queued or being written.
  void WaitPending(std::size_t n) {
    while (db_->TEST_PendingPosts() != n) std::this_thread::yield();
  }

  std::atomic<int> calls_{0};
  std::atomic<bool> writing_{false};
  std::atomic<bool> released_{false};
};

// Posts that arrive while another is written share the next transaction;
// each still gets its own row, in order.
TEST_F(PostBatchTest, PostsThatArriveDuringAWriteShareTheNextTransaction) {
  constexpr int kPosts = 6;
  Hold();
  std::vector<std::thread> threads;
  threads.emplace_back([this] { EXPECT_TRUE(db_->MessageAdd("10.0.0.1", "0")); });
  WaitWriting();
  for (int t = 1; t < kPosts; ++t) {
    threads.emplace_back([this, t] {
      EXPECT_TRUE(db_->MessageAdd("10.0.0." + std::to_string(t), std::to_string(t)));
    });
    WaitPending(t + 1);
  }
  Release();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kPosts - 1, db_->TEST_BatchedMessageCount());
  EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "3", "4", "5"}),
            Column("SELECT content FROM messages ORDER BY id"));
}

// A lock held by another process fails a whole batch at once, after one
// wait for the lock (here 300 ms, not the 5 s of service), instead of each
// message waiting its own in turn.
TEST_F(PostBatchTest, LockHeldElsewhereFailsAWaitingBatchTogether) {
  constexpr int kThreads = 6;
  constexpr auto kWait = std::chrono::milliseconds(300);
  db_->TEST_SetBusyTimeout(static_cast<int>(kWait.count()));
  Hold();
  Release();  // the first is not held, only seen
  Exec("BEGIN IMMEDIATE");
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failed, kWait] {
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      if (!db_->MessageAdd("10.0.0.1", std::to_string(t), deadline)) ++failed;
    });
    // The others are started once the first is being written.
    if (t == 0) WaitWriting();
  }
  for (std::thread& thread : threads) thread.join();
  const auto waited = std::chrono::steady_clock::now() - start;
  std::string want;
  for (int t = 0; t < kThreads; ++t) want += "database is locked\n";
  EXPECT_EQ(want, testing::internal::GetCapturedStdout());
  EXPECT_EQ(kThreads, failed.load());
  // In turn they would wait kThreads times as long at the least.
  EXPECT_LT(waited, kThreads * kWait);
  std::printf("[ figures  ] %d posts under a lock held elsewhere failed after "
              "%lld ms\n",
              kThreads,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(waited)
                      .count()));

  Exec("ROLLBACK");
  EXPECT_TRUE(db_->MessageAdd("10.0.0.1", "after"));
  EXPECT_EQ((std::vector<std::string>{"after"}),
            Column("SELECT content FROM messages"));
}

// A batch waits for the lock only until its earliest deadline; a message
// in it with time left is not failed with it but written in a later batch.
TEST_F(PostBatchTest, APostWithTimeLeftOutlivesItsBatchsDeadline) {
  Exec("BEGIN IMMEDIATE");
  testing::internal::CaptureStdout();
  using std::chrono::milliseconds;
  const auto start = std::chrono::steady_clock::now();
  Status deleted;
  bool first = true;
  bool second = false;
  // The delete holds the write turn while the first post waits for it and
  // the second joins the first's batch.
  Hold();
  Release();  // the delete is not held, only seen
  std::thread d([&] {
    deleted =
        db_->MessageDeleteIfOwner("1", "x", start + milliseconds(600)).status;
  });
  WaitWriting();
  std::atomic<bool> first_done{false};
  std::thread a([&] {
    first = db_->MessageAdd("10.0.0.1", "first", start + milliseconds(1000));
    first_done = true;
    first_done.notify_all();
  });
  WaitPending(1);
  std::thread b([&] {
    second = db_->MessageAdd("10.0.0.2", "second", start + milliseconds(5000));
  });
  WaitPending(2);
  // The lock held elsewhere ends once the first post has failed.
  first_done.wait(false);
  Exec("ROLLBACK");
  d.join();
  a.join();
  b.join();
  EXPECT_FALSE(deleted.ok());
  EXPECT_EQ("database is locked", deleted.text());
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ("database is locked\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ((std::vector<std::string>{"second"}),
            Column("SELECT content FROM messages"));
}

// An exception inside a write (an allocation failure) passes to its caller
// and leaves the write turn and the batch free for the others.
TEST_F(PostBatchTest, AWriteThatThrowsLeavesTheQueueWorking) {
  db_->TEST_SetBeforeWrite([] { throw std::bad_alloc(); });
  EXPECT_THROW((void)db_->UserAdd("10.0.0.1", "Alice"), std::bad_alloc);
  EXPECT_THROW((void)db_->MessageAdd("10.0.0.1", "lost"), std::bad_alloc);

  // The first post is held until the others are queued; the batch they
  // then form throws at its second insert.
  constexpr int kPosts = 5;
  calls_ = 0;
  Hold([](int call) {
    if (call == 4) throw std::bad_alloc();
  });
  std::atomic<int> stored{0};
  std::atomic<int> threw{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kPosts; ++t) {
    threads.emplace_back([this, t, &stored, &threw] {
      try {
        stored += db_->MessageAdd("10.0.0.1", std::to_string(t));
      } catch (const std::bad_alloc&) {
        ++threw;
      }
    });
    if (t == 0) WaitWriting();
  }
  WaitPending(kPosts);
  Release();
  for (std::thread& thread : threads) thread.join();
  db_->TEST_SetBeforeWrite(nullptr);
  EXPECT_EQ(1, threw.load());
  EXPECT_EQ(kPosts - 1, stored.load());
  EXPECT_GT(db_->TEST_BatchedMessageCount(), 0);
  EXPECT_TRUE(db_->UserAdd("10.0.0.1", "Alice"));
  EXPECT_TRUE(db_->MessageAdd("10.0.0.1", "after"));
  EXPECT_EQ(std::to_string(kPosts), One("SELECT count(*) FROM messages"));
}

}  // namespace
}  // namespace parley
