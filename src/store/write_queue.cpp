/*
 * Lets the calling threads do the writing themselves: each queues a Waiter on its own stack, and
 * the one at the front leads a group while the others sleep. lead drops mu_ to wait for the gate
 * and write, then endGroup removes the settled writes and wakes the next front.
 */
#include "store/write_queue.h"

#include <algorithm>
#include <utility>

namespace parley {

// A write in the queue. Guarded by the queue's mu_.
struct WriteQueue::Waiter {
  explicit Waiter(QueuedWrite* w) : w(w) {}
  QueuedWrite* const w;
  bool taken = false;  // in the group being written
  bool done = false;   // settled and out of the queue
  CondVar cv;          // it was settled, or it is at the front
};

WriteQueue::WriteQueue(ReadWriteGate* gate, GroupWriter write,
                       std::string timeout_text)
    : gate_(gate),
      write_(std::move(write)),
      timeout_text_(std::move(timeout_text)) {}

Status WriteQueue::Run(QueuedWrite* w) {
  Waiter me(w);
  w->settled = false;
  MutexLock lock(&mu_);
  queue_.push_back(&me);
  while (!me.done) {
    if (me.taken) {
      // No deadline applies here: the leader holds pointers to this waiter and its write, so Run
      // must not return before the group ends.
      me.cv.Wait(&mu_);
    } else if (queue_.front() == &me) {
      // A write left unsettled keeps its place at the front, so the loop leads again.
      lead(&me);
    } else if (Clock::now() >= w->deadline) {
      remove(&me);
      w->status = Status::Failure(timeout_text_);
      w->settled = true;
      me.done = true;
    } else {
      me.cv.WaitUntil(&mu_, w->deadline);
    }
  }
  return w->status;
}

void WriteQueue::lead(Waiter* me) {
  std::vector<Waiter*> group;
  bool got = false;
  try {
    const MutexUnlock unlocked(&mu_);
    if (gate_->LockUntil(me->w->deadline)) {
      const ReadWriteGate::Held held(gate_);
      got = true;
      std::vector<QueuedWrite*> writes;
      {
        MutexLock lock(&mu_);
        const Clock::time_point now = Clock::now();
        group.push_back(me);
        me->taken = true;
        for (Waiter* x : queue_) {
          if (!me->w->batchable || group.size() == kMaxBatch) break;
          if (x == me || x->taken) continue;
          // Stopping here keeps arrival order: with inserts A and B, another write C and insert D
          // queued, A takes only B, and D does not overtake C.
          if (!x->w->batchable) break;
          if (now >= x->w->deadline) continue;  // it leaves by itself
          group.push_back(x);
          x->taken = true;
        }
      }
      writes.reserve(group.size());
      for (Waiter* x : group) {
        x->w->settled = false;
        writes.push_back(x->w);
      }
      write_(writes);
    }
  } catch (...) {
    // Leaving the try block has already taken mu_ again, which endGroup requires.
    endGroup(group, me, true);
    throw;
  }
  if (!got) {
    remove(me);
    me->w->status = Status::Failure(timeout_text_);
    me->w->settled = true;
    me->done = true;
    return;
  }
  endGroup(group, me, false);
}

void WriteQueue::endGroup(const std::vector<Waiter*>& group, Waiter* me,
                          bool threw) {
  std::int64_t settled = 0;
  for (Waiter* x : group) {
    x->taken = false;
    // When the writer threw, the leader is not counted as settled, whatever its flag says; it is
    // erased below.
    if ((threw && x == me) || !x->w->settled) continue;
    ++settled;
    x->done = true;
    queue_.erase(std::find(queue_.begin(), queue_.end(), x));
    x->cv.NotifyOne();
  }
  if (threw) queue_.erase(std::find(queue_.begin(), queue_.end(), me));
  if (group.size() > 1) batched_ += settled;
  if (!queue_.empty()) queue_.front()->cv.NotifyOne();
}

void WriteQueue::remove(Waiter* w) {
  const auto it = std::find(queue_.begin(), queue_.end(), w);
  const bool front = it == queue_.begin();
  queue_.erase(it);
  // The new front may be asleep until its deadline and must wake to lead.
  if (front && !queue_.empty()) queue_.front()->cv.NotifyOne();
}

std::int64_t WriteQueue::TEST_BatchedCount() {
  MutexLock lock(&mu_);
  return batched_;
}

std::size_t WriteQueue::TEST_Queued() {
  MutexLock lock(&mu_);
  return queue_.size();
}

}  // namespace parley
