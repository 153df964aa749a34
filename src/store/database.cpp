#include "store/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <initializer_list>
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

// A connection with one statement prepared and bound, or the failure text of
// the first of those steps that failed.
struct Prepared {
  ConnectionPool::Handle handle;
  sqlite3_stmt* stmt = nullptr;
  std::string failure;
};

Prepared prepare(ConnectionPool& pool, std::string_view sql,
                 std::initializer_list<std::string_view> values) {
  Prepared p{pool.Acquire(), nullptr, std::string()};
  if (!p.handle.ok()) {
    p.failure = p.handle.failure();
    return p;
  }
  p.stmt = p.handle.Prepare(sql, &p.failure);
  if (p.stmt != nullptr && !bindTexts(p.stmt, values)) {
    p.failure = FailureText(p.handle.db());
    p.stmt = nullptr;
  }
  return p;
}

// Runs one write statement to completion; the caller holds the write turn
// (which covers preparing too: preparing on a new connection reads the
// schema, which would otherwise meet the other writers' locks inside
// SQLite's busy handler). Returns the failure text, or nothing with
// *changes (if given) set.
std::optional<std::string> stepWrite(
    ConnectionPool& pool, std::string_view sql,
    std::initializer_list<std::string_view> values, std::int64_t* changes) {
  Prepared p = prepare(pool, sql, values);
  if (p.stmt == nullptr) return std::move(p.failure);
  const int rc = sqlite3_step(p.stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return FailureText(p.handle.db());
  if (changes != nullptr) *changes = sqlite3_changes64(p.handle.db());
  return std::nullopt;
}

// As stepWrite, taking the write turn for it.
std::optional<std::string> runWrite(
    ConnectionPool& pool, StatementTurn* write_mu, std::string_view sql,
    std::initializer_list<std::string_view> values, std::int64_t* changes) {
  write_mu->Lock();
  std::optional<std::string> failure = stepWrite(pool, sql, values, changes);
  write_mu->Unlock();
  return failure;
}

bool writeReported(ConnectionPool& pool, StatementTurn* write_mu,
                   std::string_view sql,
                   std::initializer_list<std::string_view> values) {
  std::optional<std::string> failure =
      runWrite(pool, write_mu, sql, values, nullptr);
  if (failure.has_value()) {
    reportFailure(*failure);
    return false;
  }
  return true;
}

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

void Database::DbCreateTableMessages() {
  (void)runWrite(pool_, &write_mu_, kSqlCreateMessages, {}, nullptr);
}

void Database::DbCreateTableUsers() {
  (void)runWrite(pool_, &write_mu_, kSqlCreateUsers, {}, nullptr);
}

bool Database::UserAdd(std::string_view ip, std::string_view username) {
  return writeReported(pool_, &write_mu_, kSqlUserAdd, {username, ip});
}

bool Database::UserNameChange(std::string_view ip, std::string_view username) {
  return writeReported(pool_, &write_mu_, kSqlUserNameChange, {username, ip});
}

bool Database::UserTimezoneSet(std::string_view ip, std::string_view timezone) {
  return writeReported(pool_, &write_mu_, kSqlUserTimezoneSet, {timezone, ip});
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
  std::string_view ip;
  std::string_view content;
  std::optional<std::string> failure;  // set by the batch's writer
  bool done = false;                   // guarded by post_mu_
};

// At most this many messages go into one transaction.
constexpr std::size_t kMaxBatch = 128;

bool Database::MessageAdd(std::string_view ip, std::string_view content) {
  PendingMessage message{ip, content, std::nullopt};
  {
    std::unique_lock<std::mutex> lock(post_mu_);
    posts_.push_back(&message);
    while (!message.done) {
      if (writing_batch_) {
        batch_done_.wait(lock);
        continue;
      }
      // This thread writes the next batch: whatever is waiting once it has
      // the write turn, its own message among it unless kMaxBatch earlier
      // ones come first.
      writing_batch_ = true;
      lock.unlock();
      write_mu_.Lock();
      lock.lock();
      const std::size_t n = std::min(posts_.size(), kMaxBatch);
      std::vector<PendingMessage*> batch(posts_.begin(), posts_.begin() + n);
      posts_.erase(posts_.begin(), posts_.begin() + n);
      lock.unlock();
      addMessages(batch);
      write_mu_.Unlock();
      lock.lock();
      for (PendingMessage* done : batch) done->done = true;
      if (batch.size() > 1) batched_ += static_cast<std::int64_t>(batch.size());
      writing_batch_ = false;
      batch_done_.notify_all();
    }
  }
  if (message.failure.has_value()) {
    reportFailure(*message.failure);
    return false;
  }
  return true;
}

void Database::addMessages(const std::vector<PendingMessage*>& batch) {
  const auto one_by_one = [this, &batch] {
    for (PendingMessage* m : batch) {
      m->failure = stepWrite(pool_, kSqlMessageAdd, {m->ip, m->content},
                             nullptr);
    }
  };
  if (batch.size() == 1) return one_by_one();

  std::string failure;
  bool busy = false;
  {
    ConnectionPool::Handle handle = pool_.Acquire();
    if (!handle.ok()) return one_by_one();
    sqlite3* const db = handle.db();
    // Runs one statement of the transaction; on failure keeps its text.
    const auto step = [&](std::string_view sql,
                          std::initializer_list<std::string_view> values) {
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
      for (PendingMessage* m : batch) m->failure.reset();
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
  // Waiting longer for a lock another process holds would make every
  // message of the batch wait its own time-out in turn.
  if (busy) {
    for (PendingMessage* m : batch) m->failure = failure;
    return;
  }
  one_by_one();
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

Database::DeleteResult Database::MessageDeleteIfOwner(std::string_view id,
                                                      std::string_view ip) {
  DeleteResult result;
  std::int64_t changes = 0;
  result.failure =
      runWrite(pool_, &write_mu_, kSqlMessageDeleteIfOwner, {id, ip}, &changes);
  if (!result.failure.has_value()) result.deleted = changes;
  return result;
}

void Database::DeleteOldMessages(std::int64_t minutes) {
  if (minutes < 1) return;
  std::string modifier = std::to_string(minutes);
  modifier.insert(modifier.begin(), '-');
  (void)writeReported(pool_, &write_mu_, kSqlDeleteOldMessages, {modifier});
}

void Database::Close() { pool_.Close(); }

std::int64_t Database::TEST_BatchedMessageCount() {
  std::lock_guard<std::mutex> lock(post_mu_);
  return batched_;
}

void StatementTurn::Lock() {
  std::unique_lock<std::mutex> lock(mu_);
  const Clock::time_point yield_until = Clock::now() + kMaxYield;
  bool due = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (!due && now >= yield_until) {
      due = true;
      ++writes_due_;
    }
    if (writing_ || reading_ > 0) {
      changed_.wait(lock);
      continue;
    }
    if (due) break;
    if (reads_waiting_ > 0) {
      changed_.wait_until(lock, yield_until);
      continue;
    }
    const Clock::time_point gap_end =
        (last_reader_ == std::this_thread::get_id() ? other_read_
                                                     : last_read_) +
        kReadGap;
    if (now >= gap_end) break;
    changed_.wait_until(lock, std::min(gap_end, yield_until));
  }
  if (due) --writes_due_;
  writing_ = true;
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
  ++reads_waiting_;
  const bool got = changed_.wait_for(
      lock, wait, [this] { return !writing_ && writes_due_ == 0; });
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
