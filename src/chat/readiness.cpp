/*
 * Turns a store read that may hang into a health reply within a limit. ReadyHandler calls Ready,
 * which starts a detached thread unless one is running. Ready then sleeps until that thread
 * publishes its outcome in the shared State, or the deadline passes.
 */
#include "chat/readiness.h"

#include <new>
#include <system_error>
#include <thread>

namespace parley {

// The read under way and its outcome.
struct Readiness::State {
  Mutex mu;
  CondVar done_cv;
  bool running GUARDED_BY(mu) = false;
  std::uint64_t generation GUARDED_BY(mu) = 0;  // reads ended so far
  bool last_ok GUARDED_BY(mu) = false;          // the last ended read's
};

Readiness::Readiness(Read read, std::chrono::milliseconds limit)
    : read_(std::move(read)),
      limit_(limit),
      state_(std::make_shared<State>()) {}

bool Readiness::Ready() {
  const auto deadline = CondVar::Clock::now() + limit_;
  State& s = *state_;
  MutexLock lock(&s.mu);
  if (!s.running) {
    s.running = true;
    try {
      std::thread([state = state_, read = read_] {
        // Runs without the lock, so callers can still enter, wait and time out while the store
        // hangs.
        const bool ok = read();
        MutexLock l(&state->mu);
        state->running = false;
        state->last_ok = ok;
        ++state->generation;
        state->done_cv.NotifyAll();
      }).detach();
    } catch (const std::system_error&) {
      // No thread exists to clear the flag; left set, it would make later callers wait in vain.
      s.running = false;
      return false;
    } catch (const std::bad_alloc&) {
      s.running = false;
      return false;
    }
  }
  // A read is running here, so the next increment marks its end: from 4, the wait is for 5.
  // Testing `running` would not do, as another caller may start a new read before this one wakes.
  const std::uint64_t waited_for = s.generation + 1;
  while (s.generation < waited_for) {
    if (CondVar::Clock::now() >= deadline) return false;
    s.done_cv.WaitUntil(&s.mu, deadline);
  }
  return s.last_ok;
}

Handler ReadyHandler(Store* store) {
  auto readiness = std::make_shared<Readiness>(
      [store] { return store->Readable(); });
  return [readiness](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    if (readiness->Ready()) {
      w.WriteHeader(200);
      w.Write("ready\n");
    } else {
      w.WriteHeader(503);
      w.Write("not ready\n");
    }
  };
}

}  // namespace parley
