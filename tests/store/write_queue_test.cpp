#include "store/write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"
#include "util/mutex.h"

namespace parley {
namespace {

using std::chrono::milliseconds;
using Clock = WriteQueue::Clock;

// The queue with a writer of the test's own, which records each group and
// holds the first one until released.
class WriteQueueAloneTest : public testing::Test {
 protected:
  WriteQueueAloneTest()
      : queue_(&gate_,
               [this](const std::vector<QueuedWrite*>& group) {
                 std::string names;
                 for (QueuedWrite* w : group) {
                   names += std::string(w->sql) + " ";
                   w->settled = true;
                 }
                 {
                   MutexLock lock(&mu_);
                   groups_.push_back(names);
                 }
                 ++begun_;
                 while (!released_.load()) std::this_thread::yield();
               },
               "timed out") {}

  // Runs a write named `name` on a thread of its own.
  void start(const char* name, bool batchable,
             Clock::time_point deadline = Clock::now() + std::chrono::hours(1)) {
    threads_.emplace_back([this, name, batchable, deadline] {
      QueuedWrite w;
      w.sql = name;
      w.batchable = batchable;
      w.deadline = deadline;
      const Status status = queue_.Run(&w);
      MutexLock lock(&mu_);
      outcomes_ += std::string(name) + ":" +
                   (status.ok() ? "ok" : status.text()) + " ";
    });
  }
  // Waits until the first group is being written.
  void untilWriting() {
    while (begun_.load() == 0) std::this_thread::yield();
  }
  // Waits until `n` writes are in the queue.
  void untilQueued(std::size_t n) {
    while (queue_.TEST_Queued() != n) std::this_thread::yield();
  }
  void joinAll() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  ReadWriteGate gate_;
  std::atomic<bool> released_{false};
  std::atomic<int> begun_{0};
  Mutex mu_;
  std::vector<std::string> groups_ GUARDED_BY(mu_);
  std::string outcomes_ GUARDED_BY(mu_);
  WriteQueue queue_;
  std::vector<std::thread> threads_;
};

// The inserts queued behind a leader are written as one group; a write of
// another kind ends the group and is written alone, in its place.
TEST_F(WriteQueueAloneTest, InsertsQueuedTogetherAreOneGroupInOrder) {
  start("first", true);
  untilWriting();
  std::size_t queued = 1;
  for (const char* name : {"a", "b", "other", "c"}) {
    start(name, std::string(name) != "other");
    untilQueued(++queued);
  }
  released_ = true;
  joinAll();
  MutexLock lock(&mu_);
  EXPECT_EQ((std::vector<std::string>{"first ", "a b ", "other ", "c "}),
            groups_);
  EXPECT_EQ(2, queue_.TEST_BatchedCount());
}

// A write whose deadline passes behind the group being written fails alone,
// with the queue's text, and takes no place in any group.
TEST_F(WriteQueueAloneTest, AWriteWhoseDeadlinePassesInTheQueueFailsAlone) {
  start("first", true);
  untilWriting();
  start("late", true, Clock::now() + milliseconds(20));
  // It gives up while the first is still being written.
  for (bool answered = false; !answered; std::this_thread::yield()) {
    MutexLock lock(&mu_);
    answered = !outcomes_.empty();
  }
  released_ = true;
  joinAll();
  MutexLock lock(&mu_);
  EXPECT_EQ((std::vector<std::string>{"first "}), groups_);
  EXPECT_EQ("late:timed out first:ok ", outcomes_);
}

// The batch is driven through the store, as posts reach it (the contract
// suite stores concurrent posts once and in order on both stores).
class WriteQueueTest : public DatabaseTest {};

// A lock held by another process fails a whole batch at once, after one
// busy time-out, instead of each message waiting its own in turn.
TEST_F(WriteQueueTest, LockHeldElsewhereFailsAWaitingBatchTogether) {
  constexpr int kThreads = 6;
  Exec("BEGIN IMMEDIATE");
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failed] {
      if (!db_->MessageAdd("10.0.0.1", std::to_string(t))) ++failed;
    });
    // The first one is being written when the others arrive.
    if (t == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (std::thread& thread : threads) thread.join();
  const auto waited = std::chrono::steady_clock::now() - start;
  std::string want;
  for (int t = 0; t < kThreads; ++t) want += "database is locked\n";
  EXPECT_EQ(want, testing::internal::GetCapturedStdout());
  EXPECT_EQ(kThreads, failed.load());
  EXPECT_LT(waited, std::chrono::seconds(kThreads * 5 - 5));

  Exec("ROLLBACK");
  EXPECT_TRUE(db_->MessageAdd("10.0.0.1", "after"));
  EXPECT_EQ((std::vector<std::string>{"after"}),
            Column("SELECT content FROM messages"));
}

// A batch waits for the lock only until its earliest deadline; a message
// in it with time left is not failed with it but written in a later batch.
TEST_F(WriteQueueTest, APostWithTimeLeftOutlivesItsBatchsDeadline) {
  Exec("BEGIN IMMEDIATE");
  testing::internal::CaptureStdout();
  using std::chrono::milliseconds;
  const auto start = std::chrono::steady_clock::now();
  Status deleted;
  bool first = true;
  bool second = false;
  // The delete is being written while the first post waits behind it and
  // the second joins the first's batch.
  std::thread d([&] {
    deleted =
        db_->MessageDeleteIfOwner("1", "x", start + milliseconds(600)).status;
  });
  std::this_thread::sleep_until(start + milliseconds(100));
  std::thread a([&] {
    first = db_->MessageAdd("10.0.0.1", "first", start + milliseconds(1000));
  });
  std::this_thread::sleep_until(start + milliseconds(200));
  std::thread b([&] {
    second = db_->MessageAdd("10.0.0.2", "second", start + milliseconds(5000));
  });
  std::this_thread::sleep_until(start + milliseconds(1500));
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
// and leaves the queue and the gate free for the others.
TEST_F(WriteQueueTest, AWriteThatThrowsLeavesTheQueueWorking) {
  db_->TEST_SetBeforeWrite([] { throw std::bad_alloc(); });
  EXPECT_THROW((void)db_->UserAdd("10.0.0.1", "Alice"), std::bad_alloc);
  EXPECT_THROW((void)db_->MessageAdd("10.0.0.1", "lost"), std::bad_alloc);

  // The first post is held up long enough for the others to queue; the
  // batch they then form throws at its second insert.
  constexpr int kPosts = 5;
  std::atomic<int> calls{0};
  db_->TEST_SetBeforeWrite([&calls] {
    const int call = ++calls;
    if (call == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
    if (t == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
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
