// PostBatch: posted messages that arrive while another batch is being
// written wait together, and the next of them writes them all in one
// transaction.
#ifndef PARLEY_STORE_POST_BATCH_H_
#define PARLEY_STORE_POST_BATCH_H_

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "store/connection_pool.h"
#include "store/statement.h"
#include "store/statement_turn.h"
#include "store/status.h"
#include "util/mutex.h"

namespace parley {

// The waiting messages are inserted one statement each in one transaction,
// in arrival order, at most kMaxBatch at a time. The transaction waits for
// the file's lock until the earliest deadline among its messages; if it
// fails for want of the lock, the messages whose deadline has passed fail
// with that text and the others wait for the next batch. On any other
// failure it is rolled back and each message is inserted on its own, as if
// it had come alone. A message whose deadline passes while it waits runs
// its statement once alone, without waiting for the lock and outside the
// write turn. Owned by Database; borrows its pool, its turn and its test
// hook.
//
// Thread-safe. Lock rules:
//  (1) mu_ guards posts_, writing_batch_, batched_ and the state of every
//      queued message.
//  (2) mu_ is never held while SQLite runs or while the write turn is waited
//      for: the batch's writer lets go of it for both.
//  (3) mu_ is taken under the write turn (to take the batch), never the
//      turn under mu_.
//  (4) While a message is being written its outcome belongs to the batch's
//      writer; once it is settled, to the message's own thread.
class PostBatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxBatch = 128;

  // `pool`, `turn` and `before_write` must outlive the batch.
  PostBatch(ConnectionPool* pool, StatementTurn* turn,
            const BeforeWrite* before_write);
  PostBatch(const PostBatch&) = delete;
  PostBatch& operator=(const PostBatch&) = delete;

  // Writes one message (see the class comment) and returns its outcome,
  // unprinted. An exception thrown inside (an allocation failure) leaves the
  // queue and the batch as they were without this message, and passes to
  // the caller.
  Status Add(std::string_view ip, std::string_view content,
             Clock::time_point deadline) EXCLUDES(mu_, turn_);

  // How many messages were written in transactions shared with others (for
  // tests).
  std::int64_t TEST_BatchedMessageCount() EXCLUDES(mu_);
  // How many messages are posted and not yet settled, those being written
  // among them (for tests, which order posts by it).
  std::size_t TEST_PostCount() EXCLUDES(mu_);

 private:
  struct Pending;

  // Takes the writer's part, waits for the write turn until `own`'s
  // deadline, writes the next batch and settles its messages. Returns with
  // mu_ held and no batch being written, also when it throws; each message
  // it took is then settled or queued again.
  void writeNextBatch(Pending* own) REQUIRES(mu_) EXCLUDES(turn_);
  // Writes `batch`, setting the outcome of each message it settles; the
  // others are to wait for the next batch.
  void addMessages(const std::vector<Pending*>& batch) REQUIRES(turn_)
      EXCLUDES(mu_);
  // Marks the messages of a batch that has ended settled or queued again,
  // and lets the next batch begin.
  void endBatch(const std::vector<Pending*>& batch) REQUIRES(mu_);

  // Constant after construction.
  ConnectionPool* const pool_;
  StatementTurn* const turn_;
  const BeforeWrite* const before_write_;

  Mutex mu_;
  CondVar batch_done_;  // a batch ended
  // The messages posted and not yet settled, in arrival order (those being
  // written among them). Each pointer is removed before its Add returns or
  // throws.
  std::vector<Pending*> posts_ GUARDED_BY(mu_);
  bool writing_batch_ GUARDED_BY(mu_) = false;
  std::int64_t batched_ GUARDED_BY(mu_) = 0;
};

}  // namespace parley

#endif  // PARLEY_STORE_POST_BATCH_H_
