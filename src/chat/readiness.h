// Readiness: whether the server can serve the chat, for a load balancer's
// health check (GET /ready): the store must answer a trivial read within a
// short time.
#ifndef PARLEY_CHAT_READINESS_H_
#define PARLEY_CHAT_READINESS_H_

#include <chrono>
#include <functional>
#include <memory>

#include "http/response_writer.h"
#include "store/store.h"
#include "util/mutex.h"

namespace parley {

// Reads the store on a thread of its own and waits for the answer up to a
// limit. One read is under way at a time: callers that ask while it runs
// wait for that read (each up to its own limit), so a store that hangs
// holds one thread, however often the check is called; once it ends, the
// next caller starts a new one.
//
// Thread-safe. A read thread may outlive the object: it holds a copy of
// `read` and the shared state, so whatever `read` uses must live for the
// process (the server's store does). The state's mutex is a leaf lock.
class Readiness {
 public:
  // The trivial read: true when the store answered it.
  using Read = std::function<bool()>;
  static constexpr std::chrono::milliseconds kLimit{1000};

  explicit Readiness(Read read, std::chrono::milliseconds limit = kLimit);
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Whether a read, the one under way or a new one, answered within the
  // limit.
  bool Ready();

 private:
  struct State;
  const Read read_;
  const std::chrono::milliseconds limit_;
  const std::shared_ptr<State> state_;
};

// The handler of /ready, any method: 200 "ready" when the store reads
// within Readiness::kLimit, 503 "not ready" otherwise; never cached, and
// the caller is not counted as present. The store must live for the
// process.
Handler ReadyHandler(Store* store);

}  // namespace parley

#endif  // PARLEY_CHAT_READINESS_H_
