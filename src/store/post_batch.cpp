#include "store/post_batch.h"

#include <sqlite3.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "store/statements.h"

namespace parley {

struct PostBatch::Pending {
  enum class State {
    kQueued,   // waiting for a batch
    kWriting,  // taken into the batch being written
    kDone,     // settled and out of posts_
  };
  Pending(std::string_view ip, std::string_view content,
          Clock::time_point deadline)
      : ip(ip), content(content), deadline(deadline) {}

  std::string_view ip;
  std::string_view content;
  Clock::time_point deadline;
  State state = State::kQueued;  // guarded by mu_
  // Written by the batch's writer while kWriting; read by the message's
  // own thread once kDone. `settled` says that `outcome` is final.
  bool settled = false;
  Status outcome;
};

PostBatch::PostBatch(ConnectionPool* pool, StatementTurn* turn,
                     const BeforeWrite* before_write)
    : pool_(pool), turn_(turn), before_write_(before_write) {}

Status PostBatch::Add(std::string_view ip, std::string_view content,
                      Clock::time_point deadline) {
  Pending message(ip, content, deadline);
  bool alone = false;
  {
    MutexLock lock(&mu_);
    posts_.push_back(&message);
    try {
      while (message.state != Pending::State::kDone) {
        if (message.state == Pending::State::kQueued &&
            Clock::now() >= message.deadline) {
          alone = true;
          break;
        }
        if (!writing_batch_) {
          writeNextBatch(&message);
        } else if (message.state == Pending::State::kQueued) {
          batch_done_.WaitUntil(&mu_, message.deadline);
        } else {
          // Being written: the batch ends by the earliest deadline in it.
          batch_done_.Wait(&mu_);
        }
      }
    } catch (...) {
      std::erase(posts_, &message);
      throw;
    }
    std::erase(posts_, &message);
  }
  // Its time ran out in the queue: one try without waiting for the lock.
  if (alone) {
    message.outcome =
        StepWrite(*pool_, *before_write_, kSqlMessageAdd, {ip, content},
                  nullptr, message.deadline, UserRowCache::Changes::kMessages);
  }
  return message.outcome;
}

void PostBatch::writeNextBatch(Pending* own) {
  std::vector<Pending*> batch;
  writing_batch_ = true;
  try {
    const MutexUnlock unlocked(&mu_);
    if (turn_->LockUntil(own->deadline)) {
      const StatementTurn::Held held(turn_);
      // Whatever is waiting once the turn is here and has time left, its
      // own message among it unless kMaxBatch earlier ones come first.
      {
        MutexLock lock(&mu_);
        const Clock::time_point now = Clock::now();
        batch.reserve(std::min(posts_.size(), kMaxBatch));
        for (Pending* m : posts_) {
          if (batch.size() == kMaxBatch) break;
          if (m->state == Pending::State::kQueued && now < m->deadline) {
            m->state = Pending::State::kWriting;
            m->settled = false;
            batch.push_back(m);
          }
        }
      }
      if (!batch.empty()) addMessages(batch);
    }
  } catch (...) {
    endBatch(batch);
    throw;
  }
  endBatch(batch);
}

void PostBatch::endBatch(const std::vector<Pending*>& batch) {
  std::int64_t settled = 0;
  for (Pending* m : batch) {
    m->state =
        m->settled ? Pending::State::kDone : Pending::State::kQueued;
    settled += m->settled;
  }
  std::erase_if(posts_, [](const Pending* m) {
    return m->state == Pending::State::kDone;
  });
  if (batch.size() > 1) batched_ += settled;
  writing_batch_ = false;
  batch_done_.NotifyAll();
}

void PostBatch::addMessages(const std::vector<Pending*>& batch) {
  const auto alone = [this](Pending* m) {
    m->outcome =
        StepWrite(*pool_, *before_write_, kSqlMessageAdd, {m->ip, m->content},
                  nullptr, m->deadline, UserRowCache::Changes::kMessages);
    m->settled = true;
  };
  if (batch.size() == 1) return alone(batch[0]);

  // The transaction waits for the file's lock no longer than the first of
  // its messages may.
  Clock::time_point earliest = batch[0]->deadline;
  for (const Pending* m : batch) earliest = std::min(earliest, m->deadline);
  std::string failure;
  bool busy = false;
  {
    // Ended before any message is written alone.
    UserRowCache::Write record(&pool_->Rows(),
                               UserRowCache::Changes::kMessages);
    ConnectionPool::Handle handle = pool_->Acquire();
    if (!handle.ok()) {
      record.End(UserRowCache::Outcome::kNothing);
      for (Pending* m : batch) alone(m);
      return;
    }
    sqlite3* const db = handle.db();
    // Runs one statement of the transaction; on failure keeps its text.
    // Should anything throw inside the transaction, the pool closes the
    // connection, which rolls it back.
    const auto step = [&](std::string_view sql,
                          std::initializer_list<std::string_view> values) {
      if (*before_write_) (*before_write_)();
      handle.SetBusyTimeout(MsUntil(earliest));
      sqlite3_stmt* stmt = handle.Prepare(sql, &failure);
      if (stmt == nullptr) return false;
      int rc = BindTexts(stmt, values) ? sqlite3_step(stmt) : SQLITE_ERROR;
      if (rc != SQLITE_DONE) {
        failure = FailureText(db);
        const int code = sqlite3_errcode(db);
        busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
      }
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      return rc == SQLITE_DONE;
    };
    const int pages_before = PagesWritten(db);
    bool ok = step("BEGIN IMMEDIATE", {});
    for (std::size_t i = 0; ok && i < batch.size(); ++i) {
      ok = step(kSqlMessageAdd, {batch[i]->ip, batch[i]->content});
    }
    if (ok && step("COMMIT", {})) {
      record.End(CommitOutcome(db, pages_before));
      for (Pending* m : batch) {
        m->outcome = Status();
        m->settled = true;
      }
      return;
    }
    if (!sqlite3_get_autocommit(db)) {
      const std::string kept = failure;
      const bool kept_busy = busy;
      // Should even that fail, the pool closes the connection, which rolls
      // the transaction back.
      (void)step("ROLLBACK", {});
      failure = kept;
      busy = kept_busy;
    }
    // Rolled back (or closed by the pool, which rolls back): a batch that
    // waited for the lock committed nothing; of another failure (the disk)
    // that is not sure.
    record.End(busy ? UserRowCache::Outcome::kNothing
                    : UserRowCache::Outcome::kUnknown);
  }
  // The lock is held elsewhere: the messages whose time is up fail with
  // that text, the others wait for the next batch. Writing each alone now
  // would make each wait its own time-out in turn.
  if (busy) {
    const Clock::time_point now = Clock::now();
    for (Pending* m : batch) {
      if (now >= m->deadline) {
        m->outcome = Status::Failure(failure);
        m->settled = true;
      }
    }
    return;
  }
  for (Pending* m : batch) alone(m);
}

std::int64_t PostBatch::TEST_BatchedMessageCount() {
  MutexLock lock(&mu_);
  return batched_;
}

std::size_t PostBatch::TEST_PostCount() {
  MutexLock lock(&mu_);
  return posts_.size();
}

}  // namespace parley
