// WriteQueue: every write of the SQLite store, in arrival order, one group
// at a time; the writer at the front writes the inserts queued behind it in
// the same transaction.
#ifndef PARLEY_STORE_WRITE_QUEUE_H_
#define PARLEY_STORE_WRITE_QUEUE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "store/read_write_gate.h"
#include "store/status.h"
#include "store/user_rows.h"
#include "util/mutex.h"

namespace parley {

// One write statement and its outcome. The texts are the caller's and stay
// alive until WriteQueue::Run returns.
struct QueuedWrite {
  using Clock = std::chrono::steady_clock;

  std::string_view sql;
  std::initializer_list<std::string_view> values;
  std::int64_t* changes = nullptr;  // set on success, when given
  UserRowCache::Changes what = UserRowCache::Changes::kAnything;
  std::string_view ip;  // whose rows a kUserRows write changes
  bool batchable = false;  // a message insert: may share a transaction
  Clock::time_point deadline;

  // Set by the group's writer: whether `status` is final. An unsettled
  // write goes back to its place in the queue.
  bool settled = false;
  Status status;
};

// The writer at the front of the queue leads: it takes the gate for a
// write before its own deadline, takes itself and, when it is an insert,
// the inserts queued right behind it whose deadline has not passed (at most
// kMaxBatch), and hands them to `write` with the gate held. A write whose
// deadline passes while it waits behind others, or that cannot get the
// gate by its deadline at the front, fails alone with `timeout_text`,
// having written nothing.
//
// Thread-safe. mu_ guards the queue and every waiter's state; it is never
// held while the gate is waited for or `write` runs, and is taken inside
// the gate, never the gate inside it. An exception out of `write` passes
// to the leader's caller; the others of its group keep their places.
class WriteQueue {
 public:
  using Clock = QueuedWrite::Clock;
  // Writes a group: sets `settled` and `status` of each write it settles.
  using GroupWriter = std::function<void(const std::vector<QueuedWrite*>&)>;
  static constexpr std::size_t kMaxBatch = 128;

  // `gate` must outlive the queue.
  WriteQueue(ReadWriteGate* gate, GroupWriter write, std::string timeout_text);
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues `w` and returns once it is settled, with its status.
  Status Run(QueuedWrite* w) EXCLUDES(mu_, gate_);

  // How many writes were settled in groups of more than one (for tests).
  std::int64_t TEST_BatchedCount() EXCLUDES(mu_);
  // How many writes are in the queue, the group being written among them
  // (for tests).
  std::size_t TEST_Queued() EXCLUDES(mu_);

 private:
  struct Waiter;

  // For the writer at the front: writes the next group. Returns with each
  // write of the group settled or queued again, also when it throws.
  void lead(Waiter* me) REQUIRES(mu_) EXCLUDES(gate_);
  // Marks the writes of `group` settled (out of the queue, woken) or
  // queued again, and wakes the front; the leader `me` leaves when it threw.
  void endGroup(const std::vector<Waiter*>& group, Waiter* me, bool threw)
      REQUIRES(mu_);
  // Removes `w` from the queue, and wakes the front.
  void remove(Waiter* w) REQUIRES(mu_);

  ReadWriteGate* const gate_;
  const GroupWriter write_;
  const std::string timeout_text_;

  Mutex mu_;
  // The waiting writes in arrival order, the group being written among
  // them; each pointer is removed before its Run returns or throws.
  std::deque<Waiter*> queue_ GUARDED_BY(mu_);
  std::int64_t batched_ GUARDED_BY(mu_) = 0;
};

}  // namespace parley

#endif  // PARLEY_STORE_WRITE_QUEUE_H_
