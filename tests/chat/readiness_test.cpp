#include "chat/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "chat/endpoint_fixture.h"
#include "testutil/fake_http.h"
#include "util/mutex.h"

namespace parley {
namespace {

using std::chrono::milliseconds;

// A read the test answers: it blocks until released, then says `ok`.
struct Gate {
  Mutex mu;
  CondVar cv;
  bool open GUARDED_BY(mu) = false;
  bool ok GUARDED_BY(mu) = true;
  std::atomic<int> reads{0};

  bool Read() {
    ++reads;
    MutexLock lock(&mu);
    while (!open) cv.Wait(&mu);
    return ok;
  }
  void Open(bool answer) {
    MutexLock lock(&mu);
    open = true;
    ok = answer;
    cv.NotifyAll();
  }
  void Close() {
    MutexLock lock(&mu);
    open = false;
  }
};

TEST(ReadinessTest, ReadyIsTheAnswerOfARead) {
  auto gate = std::make_shared<Gate>();
  Readiness readiness([gate] { return gate->Read(); }, milliseconds(5000));
  gate->Open(true);
  EXPECT_TRUE(readiness.Ready());
  gate->Open(false);
  EXPECT_FALSE(readiness.Ready());
  EXPECT_EQ(2, gate->reads.load());
}

TEST(ReadinessTest, AReadThatHangsIsNotReadyAndHoldsOneThread) {
  auto gate = std::make_shared<Gate>();
  // Short, since every caller here waits out the whole limit.
  Readiness readiness([gate] { return gate->Read(); }, milliseconds(50));
  std::vector<std::thread> callers;
  std::atomic<int> ready{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] { ready += readiness.Ready() ? 1 : 0; });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_FALSE(readiness.Ready());
  EXPECT_EQ(0, ready.load());
  // One read for all of them: the hanging one.
  EXPECT_EQ(1, gate->reads.load());
  gate->Open(true);
  // Once it has ended, the next caller's read answers.
  bool answered = false;
  for (int i = 0; i < 200 && !answered; ++i) answered = readiness.Ready();
  EXPECT_TRUE(answered);
}

class ReadyEndpointTest : public EndpointTest {};

TEST_P(ReadyEndpointTest,
       AnswersOnlyTheStatusAndDoesNotCountTheCallerAsPresent) {
  test::ServerHarness& h = *h_;
  test::FakeResponseWriter ready =
      h.Serve("GET", "/ready", "", "127.0.0.7:40000");
  EXPECT_EQ(200, ready.status);
  EXPECT_EQ("ready\n", ready.body);
  EXPECT_EQ("no-store", ready.header.Get("Cache-Control"));
  test::FakeResponseWriter users =
      h.Serve("GET", "/users", "", "127.0.0.8:40000");
  EXPECT_EQ(200, users.status);
  EXPECT_EQ("{\"users\":[\"\"]}\n", users.body);  // the caller of /users alone
}

PARLEY_ON_BOTH_STORES(ReadyEndpointTest);

}  // namespace
}  // namespace parley
