#include "store/database.h"

#include <sqlite3.h>

#include <charconv>
#include <unordered_map>
#include <utility>

#include "store/schema_version.h"
#include "store/statements.h"
#include "util/ascii.h"
#include "util/output.h"

namespace parley {

namespace {

// Prints one failure line on standard output.
void reportFailure(const std::string& text) { PrintFailure(text); }

// One listing row read in place: views into the statement's buffers of
// the row's columns (the id into digits), valid until the statement is
// stepped again.
struct ListedRow {
  // After Read, view.Id can point into digits of this same object, so a copied or moved ListedRow
  // would still refer to the old one.
  Message view;
  char digits[24];  // 24 places hold every int64

  // Reads the statement's row, in column order, up to the first NULL. Each
  // column is fetched once as a value and read through it, under one
  // holding of the connection's mutex for the whole row, instead of taking
  // that mutex for its type, its text and its length in turn.
  void Read(sqlite3_stmt* stmt) {
    std::string_view* const fields[] = {&view.Id, &view.SenderIp, &view.Content,
                                        &view.Timestamp, &view.SenderUsername};
    // Cleared first, so that a row cut short by a NULL shows empty fields and not the views of the
    // row before it.
    for (std::string_view* field : fields) *field = std::string_view();
    sqlite3_mutex* const mu = sqlite3_db_mutex(sqlite3_db_handle(stmt));
    sqlite3_mutex_enter(mu);
    for (int column = 0; column < 5; ++column) {
      sqlite3_value* const value = sqlite3_column_value(stmt, column);
      const int type = sqlite3_value_type(value);
      // With a NULL Timestamp, for example, SenderUsername stays empty too, even if its column
      // holds text.
      if (type == SQLITE_NULL) break;
      if (column == 0 && type == SQLITE_INTEGER) {
        // An integer id is formatted here, not by SQLite: 42 becomes a two-character view of
        // digits. An id of another type takes the text path below.
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits,
                                             sqlite3_value_int64(value));
        (void)ec;
        *fields[0] = std::string_view(digits, end - digits);
      } else {
        // The text is asked for before the length, because this call may convert the value and
        // sqlite3_value_bytes must count the converted bytes. A null result leaves the field
        // empty.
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

}  // namespace

Database::Database(std::string path)
    : pool_(path),
      queue_(
          &gate_,
          [this](const std::vector<QueuedWrite*>& group) {
            WriteGroup(pool_, before_write_, group);
          },
          sqlite3_errstr(SQLITE_BUSY)),
      watch_(std::move(path)) {}

Database::~Database() = default;

Status Database::runWrite(std::string_view sql,
                          std::initializer_list<std::string_view> values,
                          std::int64_t* changes, Clock::time_point deadline,
                          UserRowCache::Changes what, std::string_view ip,
                          bool batchable) {
  QueuedWrite w;
  w.sql = sql;
  w.values = values;
  w.changes = changes;
  w.what = what;
  w.ip = ip;
  w.batchable = batchable;
  w.deadline = deadline;
  return queue_.Run(&w);
}

bool Database::writeReported(std::string_view sql,
                             std::initializer_list<std::string_view> values,
                             Clock::time_point deadline,
                             UserRowCache::Changes what, std::string_view ip) {
  const Status status = runWrite(sql, values, nullptr, deadline, what, ip);
  kept_.UserWriteEnded();
  if (!status.ok()) reportFailure(status.text());
  return status.ok();
}

namespace {

// The file's schema version (user_version, see schema_version.h) and its
// name; version -1 when it cannot be read.
std::pair<std::int64_t, std::string> schemaVersionOf(ConnectionPool& pool) {
  Prepared p = Prepare(pool, "PRAGMA user_version", {});
  if (p.stmt == nullptr || sqlite3_step(p.stmt) != SQLITE_ROW) return {-1, ""};
  const char* file = sqlite3_db_filename(p.handle.db(), "main");
  return {sqlite3_column_int64(p.stmt, 0),
          std::string("The database ") + (file != nullptr ? file : "")};
}

}  // namespace

void Database::DbCreateTableMessages(Clock::time_point deadline) {
  const auto [version, name] = schemaVersionOf(pool_);
  if (version > kSchemaVersion) RefuseNewerSchema(name, version);
  (void)runWrite(kSqlCreateMessages, {}, nullptr, deadline,
                 UserRowCache::Changes::kAnything);
}

void Database::DbCreateTableUsers(Clock::time_point deadline) {
  (void)runWrite(kSqlCreateUsers, {}, nullptr, deadline,
                 UserRowCache::Changes::kAnything);
  // The migration steps from the file's version; 0 -> 1 writes only the
  // version.
  const std::int64_t version = schemaVersionOf(pool_).first;
  if (version >= 0 && version < kSchemaVersion) {
    (void)runWrite("PRAGMA user_version = " + std::to_string(kSchemaVersion),
                   {}, nullptr, deadline, UserRowCache::Changes::kAnything);
  }
}

bool Database::UserAdd(std::string_view ip, std::string_view username,
                       Clock::time_point deadline) {
  return writeReported(kSqlUserAdd, {username, ip}, deadline,
                       UserRowCache::Changes::kUserRows, ip);
}

bool Database::UserNameChange(std::string_view ip, std::string_view username,
                              Clock::time_point deadline) {
  return writeReported(kSqlUserNameChange, {username, ip}, deadline,
                       UserRowCache::Changes::kUserRows, ip);
}

bool Database::UserTimezoneSet(std::string_view ip, std::string_view timezone,
                               Clock::time_point deadline) {
  return writeReported(kSqlUserTimezoneSet, {timezone, ip}, deadline,
                       UserRowCache::Changes::kUserRows, ip);
}

bool Database::UserExists(std::string_view ip) {
  return readInGate([&] {
    return FirstRow(pool_, kSqlUserExists, {ip}).stmt != nullptr;
  });
}

bool Database::UserNameExists(std::string_view username) {
  return readInGate([&] {
    return FirstRow(pool_, kSqlUserNameExists, {username}).stmt != nullptr;
  });
}

std::optional<std::string> Database::UserNameGet(std::string_view ip) {
  return readInGate([&]() -> std::optional<std::string> {
    Prepared p = Prepare(pool_, kSqlUserNameGet, {ip});
    if (p.stmt == nullptr) {
      reportFailure(p.failure);
      reportFailure(p.failure);
      return std::nullopt;
    }
    const int rc = sqlite3_step(p.stmt);
    if (rc == SQLITE_ROW) return ColumnText(p.stmt, 0);
    if (rc != SQLITE_DONE) {
      const std::string failure = FailureText(p.handle.db());
      reportFailure(failure);
      reportFailure(failure);
    }
    return std::nullopt;
  });
}

bool Database::MessageAdd(std::string_view ip, std::string_view content,
                          Clock::time_point deadline) {
  const Status status =
      runWrite(kSqlMessageAdd, {ip, content}, nullptr, deadline,
               UserRowCache::Changes::kMessages, {}, /*batchable=*/true);
  if (!status.ok()) reportFailure(status.text());
  return status.ok();
}

Database::StateRead Database::readState() {
  const std::optional<std::uint64_t> before = watch_.Before();
  return readInGate([&] {
    StateRead read;
    Prepared p = Prepare(pool_, kSqlReadTransaction, {});
    const int rc = p.stmt != nullptr ? sqlite3_step(p.stmt) : SQLITE_ERROR;
    if (rc != SQLITE_ROW) {
      read.failure = p.stmt != nullptr ? FailureText(p.handle.db()) : p.failure;
      return read;
    }
    read.ok = true;
    read.state = p.handle.State();
    pool_.Rows().Advance(read.state);
    if (before.has_value()) watch_.Read(*before, read.state);
    return read;
  });
}

namespace {

// Visits the listing on the transaction open on `h`; false when it fails
// (printed at its start, unprinted once rows came). `first` is called
// before the first entry.
bool visitListing(ConnectionPool::Handle& h,
                  const std::function<void(const Message&)>& visit,
                  const std::function<void()>& first) {
  std::string failure;
  sqlite3_stmt* listing = h.Prepare(kSqlMessagesGet, &failure);
  if (listing == nullptr) {
    reportFailure(failure);
    return false;
  }
  int rc = sqlite3_step(listing);
  if (rc != SQLITE_ROW) {
    if (rc == SQLITE_DONE) return true;
    reportFailure(FailureText(h.db()));
    return false;
  }
  first();
  ListedRow row;
  do {
    row.Read(listing);
    visit(row.view);
  } while ((rc = sqlite3_step(listing)) == SQLITE_ROW);
  return rc == SQLITE_DONE;
}

}  // namespace

bool Database::MessagesGetWithState(
    std::string_view viewer_ip,
    const std::function<bool(const std::string& zone,
                             const StoreState& state)>& begin,
    const std::function<void(const Message&)>& visit) {
  const std::string viewer(viewer_ip);
  // Most pages are kept: the state comes from a read shared with the
  // requests that ask at the same time, and the viewer's zone from what is
  // kept of its row. That read is the request's one wait for the file's
  // lock: when it fails, so does the listing.
  // Unwritten since the last read: no read to share (the kept user rows
  // were brought to that state then).
  const std::optional<StoreState> unchanged = watch_.Unchanged();
  const StateRead shared =
      unchanged.has_value()
          ? StateRead{true, *unchanged, ""}
          : state_reads_.Get([this] { return readState(); });
  if (!shared.ok) {
    reportFailure(shared.failure);
    return false;
  }
  if (std::optional<UserRowCache::Entry> kept =
          pool_.Rows().Find(shared.state, viewer);
      kept && (kept->zone_known || !kept->has_row)) {
    if (!begin(kept->zone, shared.state)) return true;
    // The listing, in a transaction of its own: it belongs to the state
    // begin was given only when that state still holds.
    Prepared p = FirstRow(pool_, kSqlReadTransaction, {});
    if (p.stmt == nullptr) return false;
    const bool same = p.handle.State().SameAs(shared.state);
    return visitListing(p.handle, visit, [] {}) && same;
  }

  // Otherwise the state, the viewer's zone and the listing are read in one
  // read transaction. Its start takes a share of the gate, so that the kept
  // user rows can be brought to its state; the listing goes on without it.
  StoreState state;
  std::string zone_name;
  std::string zone_failure;
  Prepared p = readInGate([&] {
    Prepared t = FirstRow(pool_, kSqlReadTransaction, {});
    if (t.stmt == nullptr) return t;
    state = t.handle.State();
    UserRowCache::Entry entry;
    if (userEntry(t.handle, state, pool_.Rows().Advance(state), viewer, &entry,
                  &zone_failure)) {
      zone_name = std::move(entry.zone);
    } else {
      state = StoreState();
    }
    return t;
  });
  if (p.stmt == nullptr) return false;
  if (!begin(zone_name, state)) return state.known;
  return visitListing(p.handle, visit,
                      [&] {
                        if (!zone_failure.empty()) reportFailure(zone_failure);
                      }) &&
         state.known;
}

void Database::MessagesGet(
    std::string_view viewer_ip,
    const std::function<void(const std::string& zone)>& zone,
    const std::function<void(const Message&)>& visit) {
  Prepared p = FirstRow(pool_, kSqlMessagesGet, {});
  if (p.stmt == nullptr) return;
  zone(UserGetTimezone(p.handle, viewer_ip));
  ListedRow row;
  do {
    row.Read(p.stmt);
    visit(row.view);
  } while (sqlite3_step(p.stmt) == SQLITE_ROW);
}

Database::UserRowsRead Database::readUserRows() {
  UserRowsRead read;
  read.writes = UserWrites();
  const std::optional<std::uint64_t> before = watch_.Before();
  return readInGate([&]() -> UserRowsRead {
    Prepared p = Prepare(pool_, kSqlReadTransaction, {});
    const int rc = p.stmt != nullptr ? sqlite3_step(p.stmt) : SQLITE_ERROR;
    if (rc != SQLITE_ROW) {
      read.failure = p.stmt != nullptr ? FailureText(p.handle.db()) : p.failure;
      return read;
    }
    const StoreState state = p.handle.State();
    if (before.has_value()) watch_.Read(*before, state);
    read.rows = userRowsIn(p.handle, state, &read.failure);
    return read;
  });
}

KeptReads::CountRead Database::readCount() {
  const std::optional<std::uint64_t> before = watch_.Before();
  return readInGate([&]() -> KeptReads::CountRead {
    KeptReads::CountRead count;
    Prepared p = Prepare(pool_, kSqlReadTransaction, {});
    int rc = p.stmt != nullptr ? sqlite3_step(p.stmt) : SQLITE_ERROR;
    if (rc != SQLITE_ROW) {
      count.failure = p.stmt != nullptr ? FailureText(p.handle.db()) : p.failure;
      return count;
    }
    const StoreState state = p.handle.State();
    if (before.has_value()) watch_.Read(*before, state);
    if (std::optional<std::int64_t> kept = kept_.CountIn(state)) {
      count.ok = true;
      count.count = *kept;
      return count;
    }
    // While no address is known to have several user rows, the listing's
    // length is the number of messages; whether one has is counted once
    // per change of the user rows (UserRowCache), not per state.
    UserRowCache& cache = pool_.Rows();
    const bool usable = cache.Advance(state);
    std::optional<bool> several =
        usable ? cache.SeveralRows(state) : std::nullopt;
    if (usable && !several.has_value()) {
      // Learnt for the states to come; a failure here is left to the
      // count's own statement to meet and report.
      std::string ignored;
      sqlite3_stmt* test = p.handle.Prepare(kSqlSeveralRowsPerAddress, &ignored);
      if (test != nullptr && sqlite3_step(test) == SQLITE_ROW) {
        several = sqlite3_column_int64(test, 0) != 0;
        cache.PutSeveralRows(state, *several);
      }
      if (test != nullptr) sqlite3_reset(test);
    }
    const bool total = several.has_value() && !*several;
    sqlite3_stmt* query = p.handle.Prepare(
        total ? kSqlMessagesTotal : kSqlMessagesCount, &count.failure);
    if (query == nullptr) return count;
    rc = sqlite3_step(query);
    if (rc != SQLITE_ROW) {
      if (rc != SQLITE_DONE) count.failure = FailureText(p.handle.db());
      return count;
    }
    count.ok = true;
    count.count = sqlite3_column_int64(query, 0);
    sqlite3_reset(query);
    kept_.KeepCount(state, count.count);
    return count;
  });
}

std::optional<bool> Database::AnyMessageFrom(std::string_view ip,
                                            std::int64_t up_to_id) {
  const std::string id = std::to_string(up_to_id);
  return readInGate([&]() -> std::optional<bool> {
    Prepared p = FirstRow(pool_, kSqlAnyMessageFrom, {ip, id});
    if (p.stmt == nullptr) return std::nullopt;
    return sqlite3_column_int(p.stmt, 0) != 0;
  });
}

std::int64_t Database::MessagesCount() {
  // Under a stream of posts the commits follow each other closely, and a
  // count left to SQLite's busy handler, which sleeps up to 100 ms between
  // tries, could miss every gap between them for its whole time-out: the
  // shared read takes a share of the gate.
  if (const std::optional<StoreState> unchanged = watch_.Unchanged()) {
    if (const std::optional<std::int64_t> kept = kept_.CountIn(*unchanged)) {
      return *kept;  // unwritten since the last read: no read to share
    }
  }
  const KeptReads::CountRead count =
      kept_.SharedCountRead([this] { return readCount(); });
  if (!count.ok) {
    reportFailure(count.failure);
    return 0;
  }
  return count.count;
}

Database::DeleteResult Database::MessageDeleteIfOwner(
    std::string_view id, std::string_view ip, Clock::time_point deadline) {
  DeleteResult result;
  std::int64_t changes = 0;
  result.status = runWrite(kSqlMessageDeleteIfOwner, {id, ip}, &changes,
                           deadline, UserRowCache::Changes::kMessages);
  if (result.status.ok()) result.deleted = changes;
  return result;
}

void Database::DeleteOldMessages(std::int64_t minutes,
                                 Clock::time_point deadline) {
  if (minutes < 1) return;
  std::string modifier = std::to_string(minutes);
  modifier.insert(modifier.begin(), '-');
  (void)writeReported(kSqlDeleteOldMessages, {modifier}, deadline,
                      UserRowCache::Changes::kMessages);
}

bool Database::RunAtomically(const std::function<void(StoreSection&)>& body) {
  body(*this);
  return true;
}

// Only idle connections close, and the Database remains usable: the next statement opens a
// connection again.
void Database::Close() { pool_.Close(); }

std::int64_t Database::TEST_BatchedMessageCount() {
  return queue_.TEST_BatchedCount();
}

void Database::TEST_SetBeforeWrite(BeforeWrite hook) {
  // Replaced in place, so posts_, which holds a pointer to this member, sees the new hook too. No
  // lock is taken, so set it while no write is running.
  before_write_ = std::move(hook);
}

void Database::TEST_SetBusyTimeout(int ms) {
  pool_.TEST_SetBusyTimeout(ms);
  pool_.Close();
}

}  // namespace parley
