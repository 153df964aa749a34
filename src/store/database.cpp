#include "store/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "config.h"
#include "store/statements.h"

namespace parley {

namespace {

// Prints one failure line on standard output, in one write so that lines
// of concurrent requests do not mix.
void reportFailure(const std::string& text) { PrintLine(text); }

// Binds `values` as text to placeholders 1, 2, ... The texts must stay alive
// until the statement is reset.
bool bindTexts(sqlite3_stmt* stmt,
               std::initializer_list<std::string_view> values) {
  int index = 1;
  for (std::string_view value : values) {
    // A null pointer would bind NULL, not the empty text.
    const char* data = value.data() != nullptr ? value.data() : "";
    if (sqlite3_bind_text64(stmt, index++, data, value.size(), SQLITE_STATIC,
                            SQLITE_UTF8) != SQLITE_OK) {
      return false;
    }
  }
  return true;
}

std::string columnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  const int bytes = sqlite3_column_bytes(stmt, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(bytes));
}

// Runs `f` when the scope ends, also when it ends by an exception.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

using Clock = Database::Clock;

// The milliseconds left until `deadline`, rounded up; 0 once it has passed.
int msUntil(Clock::time_point deadline) {
  const Clock::duration left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::min<std::int64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(left).count(),
      std::numeric_limits<int>::max()));
}

// A connection with one statement prepared and bound, or the failure text of
// the first of those steps that failed.
struct Prepared {
  ConnectionPool::Handle handle;
  sqlite3_stmt* stmt = nullptr;
  std::string failure;
};

// With a deadline, the statement (and preparing it, which on a new
// connection reads the schema) waits for a lock held elsewhere only until
// then.
Prepared prepare(ConnectionPool& pool, std::string_view sql,
                 std::initializer_list<std::string_view> values,
                 std::optional<Clock::time_point> deadline = std::nullopt) {
  Prepared p{pool.Acquire(), nullptr, std::string()};
  if (!p.handle.ok()) {
    p.failure = p.handle.failure();
    return p;
  }
  if (deadline.has_value()) p.handle.SetBusyTimeout(msUntil(*deadline));
  p.stmt = p.handle.Prepare(sql, &p.failure);
  if (p.stmt != nullptr && !bindTexts(p.stmt, values)) {
    p.failure = FailureText(p.handle.db());
    p.stmt = nullptr;
  }
  return p;
}

// Holds the write turn for a scope if it came before the deadline.
class WriteTurn {
 public:
  WriteTurn(StatementTurn* turn, Clock::time_point deadline)
      : turn_(turn), held_(turn->LockUntil(deadline)) {}
  ~WriteTurn() {
    if (held_) turn_->Unlock();
  }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
  bool held() const { return held_; }

 private:
  StatementTurn* const turn_;
  const bool held_;
};

// How long a short read waits for a write of this process to finish.
// A write of ours waits that long only on another process's lock, or on a
// disk that flushes very slowly.
constexpr std::chrono::milliseconds kReadTurnWait{250};

// Waits up to kReadTurnWait for the write of this process in progress, so
// that a short read does not meet that write's lock inside SQLite, whose
// busy handler sleeps at least a millisecond per try while the caller may
// hold the server's lock. A write that takes longer (waiting on another
// process's lock) is not waited for: the read then goes ahead as usual.
class ReadTurn {
 public:
  explicit ReadTurn(StatementTurn* turn)
      : turn_(turn), held_(turn->LockSharedWithin(kReadTurnWait)) {}
  ~ReadTurn() {
    if (held_) turn_->UnlockShared();
  }
  ReadTurn(const ReadTurn&) = delete;
  ReadTurn& operator=(const ReadTurn&) = delete;

 private:
  StatementTurn* const turn_;
  const bool held_;
};

// Runs a query and steps to its first row. Returns the prepared statement
// positioned on that row, or with stmt == nullptr when there is none or the
// query failed (printed).
Prepared firstRow(ConnectionPool& pool, std::string_view sql,
                  std::initializer_list<std::string_view> values) {
  Prepared p = prepare(pool, sql, values);
  if (p.stmt == nullptr) {
    reportFailure(p.failure);
    return p;
  }
  const int rc = sqlite3_step(p.stmt);
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) reportFailure(FailureText(p.handle.db()));
    p.stmt = nullptr;
  }
  return p;
}

// The first column of the query's first row as text; "" for none or NULL.
std::string firstText(ConnectionPool& pool, std::string_view sql,
                      std::string_view value) {
  Prepared p = firstRow(pool, sql, {value});
  if (p.stmt == nullptr) return std::string();
  return columnText(p.stmt, 0);
}

// One listing row read in place: views into the statement's buffers of
// the row's columns (the id into digits), valid until the statement is
// stepped again.
struct ListedRow {
  MessageView view;
  char digits[24];  // 24 places hold every int64

  // Reads the statement's row, in column order, up to the first NULL. Each
  // column is fetched once as a value and read through it, under one
  // holding of the connection's mutex for the whole row, instead of taking
  // that mutex for its type, its text and its length in turn.
  void Read(sqlite3_stmt* stmt) {
    std::string_view* const fields[] = {&view.Id, &view.SenderIp, &view.Content,
                                        &view.Timestamp, &view.SenderUsername};
    for (std::string_view* field : fields) *field = std::string_view();
    sqlite3_mutex* const mu = sqlite3_db_mutex(sqlite3_db_handle(stmt));
    sqlite3_mutex_enter(mu);
    for (int column = 0; column < 5; ++column) {
      sqlite3_value* const value = sqlite3_column_value(stmt, column);
      const int type = sqlite3_value_type(value);
      if (type == SQLITE_NULL) break;
      if (column == 0 && type == SQLITE_INTEGER) {
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits,
                                             sqlite3_value_int64(value));
        (void)ec;
        *fields[0] = std::string_view(digits, end - digits);
      } else {
        const unsigned char* text = sqlite3_value_text(value);
        if (text != nullptr) {
          *fields[column] = std::string_view(
              reinterpret_cast<const char*>(text),
              static_cast<std::size_t>(sqlite3_value_bytes(value)));
        }
      }
    }
    sqlite3_mutex_leave(mu);
  }
};

// Visits each listing row; a failure of the first step is printed, a later
// one ends the listing unprinted.
void forEachListed(ConnectionPool& pool,
                   const std::function<void(sqlite3_stmt*)>& visit) {
  Prepared p = firstRow(pool, kSqlMessagesGet, {});
  if (p.stmt == nullptr) return;
  do {
    visit(p.stmt);
  } while (sqlite3_step(p.stmt) == SQLITE_ROW);
}

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0xf]);
  }
  return hex;
}

}  // namespace

Database::Database(std::string path) : pool_(std::move(path)) {}

Database::~Database() = default;

// Runs one write statement to completion, waiting for a lock held elsewhere
// until `deadline` at most. The caller holds the write turn (which covers
// preparing too: preparing on a new connection reads the schema, which would
// otherwise meet the other writers' locks inside SQLite's busy handler), or
// the deadline has passed and the statement is tried once without waiting.
// Returns the failure text, or nothing with *changes (if given) set.
std::optional<std::string> Database::stepWrite(
    std::string_view sql, std::initializer_list<std::string_view> values,
    std::int64_t* changes, Clock::time_point deadline) {
  beforeWrite();
  Prepared p = prepare(pool_, sql, values, deadline);
  if (p.stmt == nullptr) return std::move(p.failure);
  const int rc = sqlite3_step(p.stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return FailureText(p.handle.db());
  if (changes != nullptr) *changes = sqlite3_changes64(p.handle.db());
  return std::nullopt;
}

std::optional<std::string> Database::runWrite(
    std::string_view sql, std::initializer_list<std::string_view> values,
    std::int64_t* changes, Clock::time_point deadline) {
  const WriteTurn turn(&write_mu_, deadline);
  return stepWrite(sql, values, changes, deadline);
}

bool Database::writeReported(std::string_view sql,
                             std::initializer_list<std::string_view> values,
                             Clock::time_point deadline) {
  std::optional<std::string> failure = runWrite(sql, values, nullptr, deadline);
  if (failure.has_value()) {
    reportFailure(*failure);
    return false;
  }
  return true;
}

void Database::beforeWrite() {
  if (before_write_) before_write_();
}

void Database::DbCreateTableMessages(Clock::time_point deadline) {
  (void)runWrite(kSqlCreateMessages, {}, nullptr, deadline);
}

void Database::DbCreateTableUsers(Clock::time_point deadline) {
  (void)runWrite(kSqlCreateUsers, {}, nullptr, deadline);
}

bool Database::UserAdd(std::string_view ip, std::string_view username,
                       Clock::time_point deadline) {
  return writeReported(kSqlUserAdd, {username, ip}, deadline);
}

bool Database::UserNameChange(std::string_view ip, std::string_view username,
                              Clock::time_point deadline) {
  return writeReported(kSqlUserNameChange, {username, ip}, deadline);
}

bool Database::UserTimezoneSet(std::string_view ip, std::string_view timezone,
                               Clock::time_point deadline) {
  return writeReported(kSqlUserTimezoneSet, {timezone, ip}, deadline);
}

bool Database::UserExists(std::string_view ip) {
  const ReadTurn turn(&write_mu_);
  return firstRow(pool_, kSqlUserExists, {ip}).stmt != nullptr;
}

bool Database::UserNameExists(std::string_view username) {
  const ReadTurn turn(&write_mu_);
  return firstRow(pool_, kSqlUserNameExists, {username}).stmt != nullptr;
}

std::string Database::UserNameGet(std::string_view ip) {
  const ReadTurn turn(&write_mu_);
  return firstText(pool_, kSqlUserNameGet, ip);
}

std::optional<std::string> Database::UserNameIfExists(std::string_view ip) {
  const ReadTurn turn(&write_mu_);
  Prepared p = prepare(pool_, kSqlUserNameGet, {ip});
  if (p.stmt == nullptr) {
    reportFailure(p.failure);
    reportFailure(p.failure);
    return std::nullopt;
  }
  const int rc = sqlite3_step(p.stmt);
  if (rc == SQLITE_ROW) return columnText(p.stmt, 0);
  if (rc != SQLITE_DONE) {
    const std::string failure = FailureText(p.handle.db());
    reportFailure(failure);
    reportFailure(failure);
  }
  return std::nullopt;
}

std::string Database::UserGetTimezone(std::string_view ip) {
  const ReadTurn turn(&write_mu_);
  return firstText(pool_, kSqlUserGetTimezone, ip);
}

std::vector<std::string> Database::UserNamesGet(
    const std::vector<std::string>& ips) {
  std::vector<std::string> names(ips.size());
  if (ips.empty()) return names;
  std::string array = "[";
  for (const std::string& ip : ips) {
    if (array.size() > 1) array += ',';
    array += '"';
    array += hexOf(ip);
    array += '"';
  }
  array += ']';

  // Rows come in id order, so the first row seen for an address is its
  // lowest-id row.
  std::unordered_map<std::string, std::string> first_name;
  const ReadTurn turn(&write_mu_);
  Prepared p = firstRow(pool_, kSqlUserNamesGet, {array});
  if (p.stmt == nullptr) return names;
  int rc;
  do {
    first_name.emplace(columnText(p.stmt, 0), columnText(p.stmt, 1));
  } while ((rc = sqlite3_step(p.stmt)) == SQLITE_ROW);
  if (rc != SQLITE_DONE) return names;  // unprinted: fetching had started

  for (std::size_t i = 0; i < ips.size(); ++i) {
    auto it = first_name.find(ips[i]);
    if (it != first_name.end()) names[i] = it->second;
  }
  return names;
}

struct Database::PendingMessage {
  enum class State {
    kQueued,   // waiting for a batch
    kWriting,  // taken into the batch being written
    kDone,     // settled and out of posts_
  };
  PendingMessage(std::string_view ip, std::string_view content,
                 Clock::time_point deadline)
      : ip(ip), content(content), deadline(deadline) {}

  std::string_view ip;
  std::string_view content;
  Clock::time_point deadline;
  State state = State::kQueued;  // guarded by post_mu_
  // Written by the batch's writer while kWriting; read by the message's
  // own thread once kDone. `settled` says that `failure` is its outcome.
  bool settled = false;
  std::optional<std::string> failure;
};

// At most this many messages go into one transaction.
constexpr std::size_t kMaxBatch = 128;

bool Database::MessageAdd(std::string_view ip, std::string_view content,
                          Clock::time_point deadline) {
  PendingMessage message(ip, content, deadline);
  bool alone = false;
  {
    std::unique_lock<std::mutex> lock(post_mu_);
    posts_.push_back(&message);
    // However this ends, the message leaves the queue here.
    const ScopeExit leave([&] {
      if (!lock.owns_lock()) lock.lock();
      std::erase(posts_, &message);
    });
    while (message.state != PendingMessage::State::kDone) {
      if (message.state == PendingMessage::State::kQueued &&
          Clock::now() >= message.deadline) {
        alone = true;
        break;
      }
      if (!writing_batch_) {
        writeNextBatch(lock, &message);
      } else if (message.state == PendingMessage::State::kQueued) {
        batch_done_.wait_until(lock, message.deadline);
      } else {
        // Being written: the batch ends by the earliest deadline in it.
        batch_done_.wait(lock);
      }
    }
  }
  // Its time ran out in the queue: one try without waiting for the lock.
  if (alone) {
    message.failure =
        stepWrite(kSqlMessageAdd, {ip, content}, nullptr, message.deadline);
  }
  if (message.failure.has_value()) {
    reportFailure(*message.failure);
    return false;
  }
  return true;
}

void Database::writeNextBatch(std::unique_lock<std::mutex>& lock,
                              PendingMessage* own) {
  std::vector<PendingMessage*> batch;
  writing_batch_ = true;
  // However this ends, the messages taken are settled or queued again, and
  // another thread may write the next batch.
  const ScopeExit end([&] {
    if (!lock.owns_lock()) lock.lock();
    std::int64_t settled = 0;
    for (PendingMessage* m : batch) {
      m->state = m->settled ? PendingMessage::State::kDone
                            : PendingMessage::State::kQueued;
      settled += m->settled;
    }
    std::erase_if(posts_, [](const PendingMessage* m) {
      return m->state == PendingMessage::State::kDone;
    });
    if (batch.size() > 1) batched_ += settled;
    writing_batch_ = false;
    batch_done_.notify_all();
  });
  lock.unlock();
  const WriteTurn turn(&write_mu_, own->deadline);
  if (!turn.held()) return;
  // Whatever is waiting once the turn is here and has time left, its own
  // message among it unless kMaxBatch earlier ones come first.
  lock.lock();
  const Clock::time_point now = Clock::now();
  batch.reserve(std::min(posts_.size(), kMaxBatch));
  for (PendingMessage* m : posts_) {
    if (batch.size() == kMaxBatch) break;
    if (m->state == PendingMessage::State::kQueued && now < m->deadline) {
      m->state = PendingMessage::State::kWriting;
      m->settled = false;
      batch.push_back(m);
    }
  }
  lock.unlock();
  if (!batch.empty()) addMessages(batch);
}

void Database::addMessages(const std::vector<PendingMessage*>& batch) {
  const auto alone = [this](PendingMessage* m) {
    m->failure =
        stepWrite(kSqlMessageAdd, {m->ip, m->content}, nullptr, m->deadline);
    m->settled = true;
  };
  if (batch.size() == 1) return alone(batch[0]);

  // The transaction waits for the file's lock no longer than the first of
  // its messages may.
  Clock::time_point earliest = batch[0]->deadline;
  for (const PendingMessage* m : batch) {
    earliest = std::min(earliest, m->deadline);
  }
  std::string failure;
  bool busy = false;
  {
    ConnectionPool::Handle handle = pool_.Acquire();
    if (!handle.ok()) {
      for (PendingMessage* m : batch) alone(m);
      return;
    }
    sqlite3* const db = handle.db();
    // Runs one statement of the transaction; on failure keeps its text.
    // Should anything throw inside the transaction, the pool closes the
    // connection, which rolls it back.
    const auto step = [&](std::string_view sql,
                          std::initializer_list<std::string_view> values) {
      beforeWrite();
      handle.SetBusyTimeout(msUntil(earliest));
      sqlite3_stmt* stmt = handle.Prepare(sql, &failure);
      if (stmt == nullptr) return false;
      int rc = bindTexts(stmt, values) ? sqlite3_step(stmt) : SQLITE_ERROR;
      if (rc != SQLITE_DONE) {
        failure = FailureText(db);
        const int code = sqlite3_errcode(db);
        busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
      }
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      return rc == SQLITE_DONE;
    };
    bool ok = step("BEGIN IMMEDIATE", {});
    for (std::size_t i = 0; ok && i < batch.size(); ++i) {
      ok = step(kSqlMessageAdd, {batch[i]->ip, batch[i]->content});
    }
    if (ok && step("COMMIT", {})) {
      for (PendingMessage* m : batch) {
        m->failure.reset();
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
  }
  // The lock is held elsewhere: the messages whose time is up fail with
  // that text, the others wait for the next batch. Writing each alone now
  // would make each wait its own time-out in turn.
  if (busy) {
    const Clock::time_point now = Clock::now();
    for (PendingMessage* m : batch) {
      if (now >= m->deadline) {
        m->failure = failure;
        m->settled = true;
      }
    }
    return;
  }
  for (PendingMessage* m : batch) alone(m);
}

std::vector<Message> Database::MessagesGet() {
  std::vector<Message> messages;
  ListedRow row;
  forEachListed(pool_, [&messages, &row](sqlite3_stmt* stmt) {
    row.Read(stmt);
    const MessageView& v = row.view;
    messages.push_back({std::string(v.Id), std::string(v.Content),
                        std::string(v.SenderIp), std::string(v.SenderUsername),
                        std::string(v.Timestamp)});
  });
  return messages;
}

void Database::MessagesForEach(
    const std::function<void(const MessageView&)>& visit) {
  ListedRow row;
  forEachListed(pool_, [&row, &visit](sqlite3_stmt* stmt) {
    row.Read(stmt);
    visit(row.view);
  });
}

void Database::MessagesForEachForViewer(
    std::string_view viewer_ip,
    const std::function<void(const std::string& zone)>& zone,
    const std::function<void(const MessageView&)>& visit) {
  Prepared p = firstRow(pool_, kSqlMessagesGet, {});
  if (p.stmt == nullptr) return;
  std::string zone_name;
  std::string failure;
  sqlite3_stmt* query = p.handle.Prepare(kSqlUserGetTimezone, &failure);
  if (query != nullptr && !bindTexts(query, {viewer_ip})) {
    failure = FailureText(p.handle.db());
    query = nullptr;
  }
  if (query == nullptr) {
    reportFailure(failure);
  } else {
    const int rc = sqlite3_step(query);
    if (rc == SQLITE_ROW) {
      zone_name = columnText(query, 0);
    } else if (rc != SQLITE_DONE) {
      reportFailure(FailureText(p.handle.db()));
    }
    sqlite3_reset(query);
  }
  zone(zone_name);
  ListedRow row;
  do {
    row.Read(p.stmt);
    visit(row.view);
  } while (sqlite3_step(p.stmt) == SQLITE_ROW);
}

std::int64_t Database::MessagesCount() {
  // Under a stream of posts the commits follow each other closely, and a
  // count left to SQLite's busy handler, which sleeps up to 100 ms between
  // tries, could miss every gap between them for its whole time-out.
  const ReadTurn turn(&write_mu_);
  Prepared p = firstRow(pool_, kSqlMessagesCount, {});
  if (p.stmt == nullptr) return 0;
  return sqlite3_column_int64(p.stmt, 0);
}

Database::DeleteResult Database::MessageDeleteIfOwner(
    std::string_view id, std::string_view ip, Clock::time_point deadline) {
  DeleteResult result;
  std::int64_t changes = 0;
  result.failure =
      runWrite(kSqlMessageDeleteIfOwner, {id, ip}, &changes, deadline);
  if (!result.failure.has_value()) result.deleted = changes;
  return result;
}

void Database::DeleteOldMessages(std::int64_t minutes,
                                 Clock::time_point deadline) {
  if (minutes < 1) return;
  std::string modifier = std::to_string(minutes);
  modifier.insert(modifier.begin(), '-');
  (void)writeReported(kSqlDeleteOldMessages, {modifier}, deadline);
}

void Database::Close() { pool_.Close(); }

std::int64_t Database::TEST_BatchedMessageCount() {
  std::lock_guard<std::mutex> lock(post_mu_);
  return batched_;
}

void Database::TEST_SetBeforeWrite(std::function<void()> hook) {
  before_write_ = std::move(hook);
}

bool StatementTurn::LockUntil(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  const Clock::time_point yield_until = Clock::now() + kMaxYield;
  bool due = false;
  bool got = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (!due && now >= yield_until) {
      due = true;
      ++writes_due_;
    }
    Clock::time_point wake = deadline;
    if (!writing_ && reading_ == 0) {
      if (due) {
        got = true;
        break;
      }
      if (reads_waiting_ > 0) {
        wake = std::min(wake, yield_until);
      } else {
        const Clock::time_point gap_end =
            (last_reader_ == std::this_thread::get_id() ? other_read_
                                                        : last_read_) +
            kReadGap;
        if (now >= gap_end) {
          got = true;
          break;
        }
        wake = std::min(wake, std::min(gap_end, yield_until));
      }
    }
    if (now >= deadline) break;
    changed_.wait_until(lock, wake);
  }
  if (due) --writes_due_;
  if (got) {
    writing_ = true;
    write_began_ = Clock::now();
  } else if (due) {
    lock.unlock();
    changed_.notify_all();  // reads may be waiting for the due writes
  }
  return got;
}

void StatementTurn::Unlock() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
  }
  changed_.notify_all();
}

bool StatementTurn::LockSharedWithin(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  const Clock::time_point give_up = Clock::now() + wait;
  ++reads_waiting_;
  bool got = false;
  for (;;) {
    if (!writing_ && writes_due_ == 0) {
      got = true;
      break;
    }
    const Clock::time_point limit =
        writing_ ? std::min(give_up, write_began_ + wait) : give_up;
    if (Clock::now() >= limit) break;
    changed_.wait_until(lock, limit);
  }
  --reads_waiting_;
  if (got) {
    ++reading_;
  } else if (reads_waiting_ == 0) {
    changed_.notify_all();  // a writer may be yielding to this read
  }
  return got;
}

void StatementTurn::UnlockShared() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --reading_;
    const std::thread::id me = std::this_thread::get_id();
    if (me != last_reader_) other_read_ = last_read_;
    last_read_ = Clock::now();
    last_reader_ = me;
  }
  changed_.notify_all();
}

}  // namespace parley
