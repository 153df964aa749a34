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

// Runs a query and steps to its first row. Returns the prepared statement
// positioned on that row, or with stmt == nullptr when there is none or the
// query failed (printed).
Prepared firstRow(ConnectionPool& pool, std::string_view sql,
                  std::initializer_list<std::string_view> values) {
  Prepared p = Prepare(pool, sql, values);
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

// One listing row read in place: views into the statement's buffers of
// the row's columns (the id into digits), valid until the statement is
// stepped again.
struct ListedRow {
  Message view;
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

}  // namespace

Database::Database(std::string path)
    : pool_(std::move(path)), posts_(&pool_, &turn_, &before_write_) {}

Database::~Database() = default;

Status Database::runWrite(std::string_view sql,
                          std::initializer_list<std::string_view> values,
                          std::int64_t* changes, Clock::time_point deadline) {
  if (!turn_.LockUntil(deadline)) {
    return StepWrite(pool_, before_write_, sql, values, changes, deadline);
  }
  const StatementTurn::Held held(&turn_);
  return StepWrite(pool_, before_write_, sql, values, changes, deadline);
}

bool Database::writeReported(std::string_view sql,
                             std::initializer_list<std::string_view> values,
                             Clock::time_point deadline) {
  const Status status = runWrite(sql, values, nullptr, deadline);
  user_writes_.fetch_add(1, std::memory_order_release);
  if (!status.ok()) reportFailure(status.text());
  return status.ok();
}

template <typename Read>
auto Database::readInTurn(Read read) {
  if (turn_.LockSharedWithin(kReadTurnWait)) {
    const StatementTurn::HeldShared held(&turn_);
    return read();
  }
  return read();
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
  (void)runWrite(kSqlCreateMessages, {}, nullptr, deadline);
}

void Database::DbCreateTableUsers(Clock::time_point deadline) {
  (void)runWrite(kSqlCreateUsers, {}, nullptr, deadline);
  // The migration steps from the file's version; 0 -> 1 writes only the
  // version.
  const std::int64_t version = schemaVersionOf(pool_).first;
  if (version >= 0 && version < kSchemaVersion) {
    (void)runWrite("PRAGMA user_version = " + std::to_string(kSchemaVersion),
                   {}, nullptr, deadline);
  }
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
  return readInTurn([&] {
    return firstRow(pool_, kSqlUserExists, {ip}).stmt != nullptr;
  });
}

bool Database::UserNameExists(std::string_view username) {
  return readInTurn([&] {
    return firstRow(pool_, kSqlUserNameExists, {username}).stmt != nullptr;
  });
}

std::optional<std::string> Database::UserNameGet(std::string_view ip) {
  return readInTurn([&]() -> std::optional<std::string> {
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

std::vector<std::string> Database::UserNamesGet(
    const std::vector<std::string>& ips) {
  std::vector<std::string> names(ips.size());
  if (ips.empty()) return names;
  std::string array = "[";
  for (const std::string& ip : ips) {
    if (array.size() > 1) array += ',';
    array += '"';
    for (unsigned char c : ip) AppendHexByte(&array, c, HexCase::kUpper);
    array += '"';
  }
  array += ']';

  // Rows come in id order, so the first row seen for an address is its
  // lowest-id row.
  std::unordered_map<std::string, std::string> first_name;
  const bool fetched = readInTurn([&] {
    Prepared p = firstRow(pool_, kSqlUserNamesGet, {array});
    if (p.stmt == nullptr) return false;
    int rc;
    do {
      first_name.emplace(ColumnText(p.stmt, 0), ColumnText(p.stmt, 1));
    } while ((rc = sqlite3_step(p.stmt)) == SQLITE_ROW);
    return rc == SQLITE_DONE;  // a later failure is unprinted
  });
  if (!fetched) return names;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    auto it = first_name.find(ips[i]);
    if (it != first_name.end()) names[i] = it->second;
  }
  return names;
}

bool Database::MessageAdd(std::string_view ip, std::string_view content,
                          Clock::time_point deadline) {
  const Status status = posts_.Add(ip, content, deadline);
  if (!status.ok()) reportFailure(status.text());
  return status.ok();
}

bool Database::readTimezone(ConnectionPool::Handle& listing,
                            std::string_view ip, std::string* zone_name,
                            std::string* failure) {
  sqlite3_stmt* query = listing.Prepare(kSqlUserGetTimezone, failure);
  if (query != nullptr && !BindTexts(query, {ip})) {
    *failure = FailureText(listing.db());
    query = nullptr;
  }
  if (query == nullptr) return false;
  zone_name->clear();
  const int rc = sqlite3_step(query);
  bool ok = true;
  if (rc == SQLITE_ROW) {
    *zone_name = ColumnText(query, 0);
  } else if (rc != SQLITE_DONE) {
    *failure = FailureText(listing.db());
    ok = false;
  }
  sqlite3_reset(query);
  return ok;
}

std::string Database::UserGetTimezone(ConnectionPool::Handle& listing,
                                      std::string_view ip) {
  std::string zone_name;
  std::string failure;
  if (!readTimezone(listing, ip, &zone_name, &failure)) {
    reportFailure(failure);
    return std::string();
  }
  return zone_name;
}

std::shared_ptr<const UserRows> Database::keptUserRows(
    const StoreState& state) {
  MutexLock lock(&cache_mu_);
  if (user_rows_ && user_rows_->state.SameAs(state)) return user_rows_;
  return nullptr;
}

std::shared_ptr<const UserRows> Database::userRowsIn(
    ConnectionPool::Handle& h, const StoreState& state, std::string* failure) {
  if (std::shared_ptr<const UserRows> kept = keptUserRows(state)) return kept;
  MutexLock reading(&rows_mu_);
  // Another thread may have read them for this state meanwhile.
  if (std::shared_ptr<const UserRows> kept = keptUserRows(state)) return kept;
  sqlite3_stmt* query = h.Prepare(kSqlUserRows, failure);
  if (query == nullptr) return nullptr;
  auto rows = std::make_shared<UserRows>();
  rows->state = state;
  int rc;
  while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
    // Rows come in id order: the first row of an address is its lowest.
    rows->rows.try_emplace(
        ColumnText(query, 0),
        UserRows::Row{ColumnText(query, 1), ColumnText(query, 2)});
  }
  if (rc != SQLITE_DONE) *failure = FailureText(h.db());
  sqlite3_reset(query);
  if (rc != SQLITE_DONE) return nullptr;
  std::shared_ptr<const UserRows> read = std::move(rows);
  if (state.known) {
    MutexLock lock(&cache_mu_);
    user_rows_ = read;
  }
  return read;
}

bool Database::MessagesGetWithState(
    std::string_view viewer_ip,
    const std::function<bool(const std::string& zone,
                             const StoreState& state)>& begin,
    const std::function<void(const Message&)>& visit) {
  Prepared p = firstRow(pool_, kSqlReadTransaction, {});
  if (p.stmt == nullptr) return false;
  StoreState state = p.handle.State();
  const std::string viewer(viewer_ip);
  std::string zone_name;
  std::string zone_failure;
  if (std::shared_ptr<const UserRows> rows = keptUserRows(state)) {
    zone_name = rows->ZoneOf(viewer);
  } else if (!readTimezone(p.handle, viewer_ip, &zone_name, &zone_failure)) {
    zone_name.clear();
    state = StoreState();
  }
  if (!begin(zone_name, state)) {
    // A page kept for this state is being sent: the next viewer's zone
    // should not cost a look-up through every user row.
    std::string ignored;
    if (state.known && !keptUserRows(state)) userRowsIn(p.handle, state, &ignored);
    return state.known;
  }
  std::string failure;
  sqlite3_stmt* listing = p.handle.Prepare(kSqlMessagesGet, &failure);
  if (listing == nullptr) {
    reportFailure(failure);
    return false;
  }
  int rc = sqlite3_step(listing);
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) {
      reportFailure(FailureText(p.handle.db()));
      return false;
    }
    return state.known;
  }
  if (!zone_failure.empty()) reportFailure(zone_failure);
  ListedRow row;
  do {
    row.Read(listing);
    visit(row.view);
  } while ((rc = sqlite3_step(listing)) == SQLITE_ROW);
  return state.known && rc == SQLITE_DONE;
}

void Database::MessagesGet(
    std::string_view viewer_ip,
    const std::function<void(const std::string& zone)>& zone,
    const std::function<void(const Message&)>& visit) {
  Prepared p = firstRow(pool_, kSqlMessagesGet, {});
  if (p.stmt == nullptr) return;
  zone(UserGetTimezone(p.handle, viewer_ip));
  ListedRow row;
  do {
    row.Read(p.stmt);
    visit(row.view);
  } while (sqlite3_step(p.stmt) == SQLITE_ROW);
}

Database::Snapshot Database::sharedSnapshot(bool count) {
  return shared_reads_.Get(
      count, [this](bool any_count) { return readSnapshot(any_count); });
}

Database::Snapshot Database::readSnapshot(bool count) {
  Snapshot snapshot;
  snapshot.writes = UserWrites();
  return readInTurn([&]() -> Snapshot {
    std::string failure;
    Prepared p = Prepare(pool_, kSqlReadTransaction, {});
    int rc = p.stmt != nullptr ? sqlite3_step(p.stmt) : SQLITE_ERROR;
    if (rc != SQLITE_ROW) {
      failure = p.stmt != nullptr ? FailureText(p.handle.db()) : p.failure;
      snapshot.rows_failure = failure;
      snapshot.count_failure = failure;
      snapshot.counted = count;
      return snapshot;
    }
    const StoreState state = p.handle.State();
    snapshot.rows = userRowsIn(p.handle, state, &snapshot.rows_failure);
    if (!count) return snapshot;
    snapshot.counted = true;
    {
      MutexLock lock(&cache_mu_);
      if (state.SameAs(count_state_)) {
        snapshot.count = count_;
        return snapshot;
      }
    }
    sqlite3_stmt* query = p.handle.Prepare(kSqlMessagesCount, &snapshot.count_failure);
    if (query == nullptr) return snapshot;
    rc = sqlite3_step(query);
    if (rc != SQLITE_ROW) {
      if (rc != SQLITE_DONE) snapshot.count_failure = FailureText(p.handle.db());
      return snapshot;
    }
    snapshot.count = sqlite3_column_int64(query, 0);
    if (state.known) {
      MutexLock lock(&cache_mu_);
      count_state_ = state;
      count_ = snapshot.count;
    }
    return snapshot;
  });
}

Database::UserRowsRead Database::UserRowsGet(bool report) {
  Snapshot snapshot = sharedSnapshot(false);
  if (snapshot.rows == nullptr && report) reportFailure(snapshot.rows_failure);
  return UserRowsRead{std::move(snapshot.rows), snapshot.writes,
                      std::move(snapshot.rows_failure)};
}

std::int64_t Database::MessagesCount() {
  // Under a stream of posts the commits follow each other closely, and a
  // count left to SQLite's busy handler, which sleeps up to 100 ms between
  // tries, could miss every gap between them for its whole time-out: the
  // shared read takes the turn.
  Snapshot snapshot = sharedSnapshot(true);
  if (!snapshot.count_failure.empty()) {
    reportFailure(snapshot.count_failure);
    return 0;
  }
  return snapshot.count;
}

Database::DeleteResult Database::MessageDeleteIfOwner(
    std::string_view id, std::string_view ip, Clock::time_point deadline) {
  DeleteResult result;
  std::int64_t changes = 0;
  result.status =
      runWrite(kSqlMessageDeleteIfOwner, {id, ip}, &changes, deadline);
  if (result.status.ok()) result.deleted = changes;
  return result;
}

void Database::DeleteOldMessages(std::int64_t minutes,
                                 Clock::time_point deadline) {
  if (minutes < 1) return;
  std::string modifier = std::to_string(minutes);
  modifier.insert(modifier.begin(), '-');
  (void)writeReported(kSqlDeleteOldMessages, {modifier}, deadline);
}

bool Database::RunAtomically(const std::function<void(StoreSection&)>& body) {
  body(*this);
  return true;
}

void Database::Close() { pool_.Close(); }

std::int64_t Database::TEST_BatchedMessageCount() {
  return posts_.TEST_BatchedMessageCount();
}

void Database::TEST_SetBeforeWrite(BeforeWrite hook) {
  before_write_ = std::move(hook);
}

}  // namespace parley
