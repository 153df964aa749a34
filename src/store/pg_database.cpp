/*
 * Stores chat users and messages in PostgreSQL by sending fixed statements over pooled libpq
 * connections and turning the result rows into the store's types. A PgSession method binds its
 * parameters and goes through exec, which notes a failure; most PgDatabase methods borrow a
 * connection for one such call and give it back. The listing statements put the change count and
 * the viewer's zone in row 0 and the messages after it. That change count ties the kept user rows
 * and the kept message total to a database state, so a read can reuse them while the count has not
 * moved. An atomic section instead keeps one connection from its begin to its commit or rollback,
 * and one failed statement is enough to undo it.
 */
#include "store/pg_database.h"

#include <postgresql/libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "store/message_id.h"
#include "store/pg_presence.h"
#include "store/pg_statements.h"
#include "store/schema_version.h"
#include "util/output.h"
#include "util/scoped_guard.h"

namespace parley {

namespace {

// The state a change count names.
StoreState stateOf(std::uint64_t change_count) {
  // The source marks the count as this kind of store's, so a state is compared by both: count 42
  // becomes known, source kStateSource, change 42.
  StoreState state;
  state.known = true;
  state.source[0] = PgDatabase::kStateSource;
  state.change = change_count;
  return state;
}

// Prints one failure line on standard output, in one write so that lines
// of concurrent requests do not mix.
void reportFailure(const std::string& text) { PrintFailure(text); }

// The text of the first column of the first row; "" when there is no row
// or the value is NULL.
std::string firstText(const PGresult* result) {
  // A missing row and a NULL look the same here, so a caller that must tell them apart tests the
  // row count first, as UserNameGet does.
  if (PQntuples(result) == 0 || PQgetisnull(result, 0, 0)) return std::string();
  return std::string(PgBytes(result, 0, 0));
}

// Visits the listing rows [first, PQntuples) of `result`, whose five
// listing columns begin at `column`: each filled in column order (Id,
// SenderIp, Content, Timestamp, SenderUsername) up to the first NULL.
void visitListed(const PGresult* result, int first, int column,
                 const std::function<void(const Message&)>& visit) {
  // The views handed to visit point into `result` and, for Id, into one buffer that the next row
  // overwrites. A visitor that keeps a field past its call must copy it.
  const int rows = PQntuples(result);
  char digits[24];  // 24 places hold every int64
  for (int row = first; row < rows; ++row) {
    Message view;
    std::string_view* const fields[] = {&view.Id, &view.SenderIp,
                                        &view.Content, &view.Timestamp,
                                        &view.SenderUsername};
    for (int i = 0; i < 5; ++i) {
      if (PQgetisnull(result, row, column + i)) break;
      if (i == 0) {
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits,
                                             PgInteger(result, row, column));
        (void)ec;
        // The id arrives as a binary integer but Message carries text, hence the conversion. The
        // longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
        // room and its error code needs no test.
        view.Id = std::string_view(digits, end - digits);
      } else {
        *fields[i] = PgBytes(result, row, column + i);
      }
    }
    visit(view);
  }
}

// The first row of the listing for a viewer: the change count and the
// zone.
PgSession::ViewerState viewerOf(const PGresult* result) {
  // Row 0 is read without a test, so the statement must yield it even when there are no messages.
  // The count is in column 1 and the zone in column 2; a NULL zone becomes "".
  PgSession::ViewerState state;
  state.version = PgInteger(result, 0, 1);
  if (!PQgetisnull(result, 0, 2)) state.zone = std::string(PgBytes(result, 0, 2));
  return state;
}

}  // namespace

// Every statement of a session passes here. The two cases where nothing can be sent, a section
// that did not begin and a handle without a connection, fail like a refused statement, so the
// operations above need no case of their own for them.
std::optional<PgResult> PgSession::exec(const PgStatement& statement,
                                        std::initializer_list<PgParam> params,
                                        std::string* failure) {
  std::optional<PgResult> result;
  if (broken_.has_value()) {
    *failure = *broken_;
  } else if (!handle_->ok()) {
    *failure = handle_->failure();
  } else {
    result = handle_->Exec(statement, params, failure);
  }
  // The flag is not cleared again. RunAtomically reads it after the body, so a body that ignores a
  // false result still gets its transaction rolled back.
  if (!result.has_value()) failed_ = true;
  return result;
}

void PgSession::report(const std::string& failure) {
  // Lets RunAtomically tell whether the body already printed the failure, so that it prints the
  // reason itself only when no operation did.
  reported_ = true;
  reportFailure(failure);
}

// Printing happens here and not in exec, because MessageDeleteIfOwner calls exec directly to hand
// its failure back unprinted.
bool PgSession::write(const PgStatement& statement,
                      std::initializer_list<PgParam> params) {
  std::string failure;
  if (!exec(statement, params, &failure).has_value()) {
    report(failure);
    return false;
  }
  return true;
}

std::optional<PgResult> PgSession::query(
    const PgStatement& statement, std::initializer_list<PgParam> params) {
  std::string failure;
  std::optional<PgResult> result = exec(statement, params, &failure);
  if (!result.has_value()) report(failure);
  return result;
}

bool PgSession::UserAdd(std::string_view ip, std::string_view username,
                        Clock::time_point) {
  // The name is the first parameter and the address the second, the reverse of the method's own
  // order. Both are bound as bytes, so swapping them would not be caught by a type error.
  return write(kPgUserAdd, {PgParam::Bytes(username), PgParam::Bytes(ip)});
}

bool PgSession::UserNameChange(std::string_view ip, std::string_view username,
                               Clock::time_point) {
  return write(kPgUserNameChange,
               {PgParam::Bytes(username), PgParam::Bytes(ip)});
}

bool PgSession::UserTimezoneSet(std::string_view ip, std::string_view timezone,
                                Clock::time_point) {
  return write(kPgUserTimezoneSet,
               {PgParam::Bytes(timezone), PgParam::Bytes(ip)});
}

bool PgSession::UserExists(std::string_view ip) {
  std::optional<PgResult> result = query(kPgUserExists, {PgParam::Bytes(ip)});
  // A failed query gives false, just as an unknown address does. Inside a section the difference
  // shows in failed().
  return result.has_value() && PQntuples(result->get()) > 0;
}

bool PgSession::UserNameExists(std::string_view username) {
  std::optional<PgResult> result =
      query(kPgUserNameExists, {PgParam::Bytes(username)});
  return result.has_value() && PQntuples(result->get()) > 0;
}

std::optional<std::string> PgSession::UserNameGet(std::string_view ip) {
  std::string failure;
  std::optional<PgResult> result =
      exec(kPgUserNameGet, {PgParam::Bytes(ip)}, &failure);
  if (!result.has_value()) {
    report(failure);
    report(failure);
    return std::nullopt;
  }
  // No row means an unknown address and gives nullopt; a row whose name is NULL gives "" through
  // firstText.
  if (PQntuples(result->get()) == 0) return std::nullopt;
  return firstText(result->get());
}

std::string PgSession::UserGetTimezone(std::string_view ip) {
  std::optional<PgResult> result =
      query(kPgUserGetTimezone, {PgParam::Bytes(ip)});
  return result.has_value() ? firstText(result->get()) : std::string();
}

// Asks for all names in one statement and puts them back in the order of `ips`, one per entry. An
// unknown address gets "", a repeated one gets its name each time, and a failure leaves every name
// empty at the full length.
std::vector<std::string> PgSession::UserNamesGet(
    const std::vector<std::string>& ips) {
  std::vector<std::string> names(ips.size());
  // Without addresses there is nothing to ask, so no connection time is spent on a statement.
  if (ips.empty()) return names;
  const std::string array = PgByteaArray(ips);
  std::optional<PgResult> result =
      query(kPgUserNamesGet, {PgParam::Bytes(array)});
  if (!result.has_value()) return names;
  const PGresult* const r = result->get();
  // Each address's lowest-id row: its name and id.
  std::unordered_map<std::string_view, std::pair<std::string_view, std::int64_t>>
      first_of;
  // Rows may come in any order and an address may have several, so the smallest id is picked here.
  // With rows (a, Ann, 7) and (a, Al, 3), the second replaces the first, and ips {a, b, a} gives
  // {Al, "", Al}. Keys and names are views into `result`, which must live until the loop below has
  // copied them.
  for (int row = 0; row < PQntuples(r); ++row) {
    const std::int64_t id = PgInteger(r, row, 2);
    auto [it, added] =
        first_of.try_emplace(PgBytes(r, row, 0), PgBytes(r, row, 1), id);
    if (!added && id < it->second.second) it->second = {PgBytes(r, row, 1), id};
  }
  for (std::size_t i = 0; i < ips.size(); ++i) {
    auto it = first_of.find(ips[i]);
    if (it != first_of.end()) names[i] = std::string(it->second.first);
  }
  return names;
}

bool PgSession::MessageAdd(std::string_view ip, std::string_view content) {
  // Here the address comes first, unlike in the writes of user rows.
  return write(kPgMessageAdd, {PgParam::Bytes(ip), PgParam::Bytes(content)});
}

void PgSession::MessagesGetForViewer(
    std::string_view viewer_ip,
    const std::function<void(const ViewerState&)>& viewer,
    const std::function<void(const Message&)>& visit) {
  std::optional<PgResult> result =
      query(kPgMessagesForViewer, {PgParam::Bytes(viewer_ip)});
  if (!result.has_value()) return;
  // Row 0 describes the viewer, so the messages start at row 1; in those rows the same columns,
  // from 1 on, hold the five listing fields.
  viewer(viewerOf(result->get()));
  visitListed(result->get(), 1, 1, visit);
}

std::int64_t PgSession::MessagesCount() {
  std::optional<PgResult> result = query(kPgMessagesCount, {});
  return result.has_value() ? PgInteger(result->get(), 0, 0) : 0;
}

PgSession::DeleteResult PgSession::MessageDeleteIfOwner(std::string_view id,
                                                        std::string_view ip) {
  const std::optional<std::int64_t> named = MessageIdOfText(id);
  // Stays empty when the text names no id, and is then not bound: NULL is sent in its place, so
  // the statement still runs and reports its result.
  const std::string digits = named.has_value() ? std::to_string(*named) : "";
  DeleteResult outcome;
  std::string failure;
  std::optional<PgResult> result = exec(
      kPgMessageDeleteIfOwner,
      {named.has_value() ? PgParam::Text(digits) : PgParam::Null(),
       PgParam::Bytes(ip)},
      &failure);
  if (!result.has_value()) {
    outcome.status = Status::Failure(std::move(failure));
  } else {
    outcome.deleted = PgInteger(result->get(), 0, 0);
  }
  return outcome;
}

void PgSession::DeleteOldMessages(std::int64_t minutes) {
  // Zero and negative ages delete nothing; without this test they would put the cut-off at the
  // present or in the future and so take in every message.
  if (minutes < 1) return;
  // An age of 5,000,000,000 minutes is sent as 2,147,483,647, since a larger number would be
  // refused as out of range and nothing would be deleted.
  const std::int64_t bounded =
      std::min<std::int64_t>(minutes, std::numeric_limits<std::int32_t>::max());
  const std::string text = std::to_string(bounded);
  (void)write(kPgDeleteOldMessages, {PgParam::Text(text)});
}

std::optional<std::int64_t> PgSession::ChangeCount() {
  std::optional<PgResult> result = query(kPgChangeCount, {});
  if (!result.has_value()) return std::nullopt;
  return PgInteger(result->get(), 0, 0);
}

std::optional<PgSession::ViewerState> PgSession::ReadViewer(
    std::string_view viewer_ip) {
  std::optional<PgResult> result =
      query(kPgReadViewer, {PgParam::Bytes(viewer_ip)});
  if (!result.has_value()) return std::nullopt;
  // This statement has the count in column 0 and the zone in column 1, one place earlier than the
  // listing, so viewerOf does not fit its result.
  ViewerState state;
  state.version = PgInteger(result->get(), 0, 0);
  if (!PQgetisnull(result->get(), 0, 1)) {
    state.zone = std::string(PgBytes(result->get(), 0, 1));
  }
  return state;
}

PgDatabase::PgDatabase(std::string conninfo, PgConnectionPool::Options options)
    : pool_(std::move(conninfo), options) {}

// Runs any text of statements, the version's write included. The outcome is not returned;
// DbCreateTableUsers reads the version afterwards to decide what is left to do.
void PgDatabase::createTables(std::string_view sql) {
  PgConnectionPool::Handle handle = pool_.Acquire();
  if (!handle.ok()) return;
  std::string failure;
  (void)handle.ExecText(sql, &failure);
}

std::optional<std::int64_t> PgDatabase::readSchemaVersion() {
  PgConnectionPool::Handle handle = pool_.Acquire();
  if (!handle.ok()) return std::nullopt;
  std::string failure;
  std::optional<PgResult> result = handle.ExecText(kPgReadSchemaVersion, &failure);
  if (!result.has_value()) return std::nullopt;
  // No row means a database whose version was not yet written, counted as version 0 so that the
  // migration runs. This differs from nullopt, where the version is unknown and the migration is
  // left alone.
  if (PQntuples(result->get()) == 0) return 0;
  // ExecText's result is read as decimal text here, not as the binary integers PgInteger reads
  // from prepared statements' results.
  return std::strtoll(PQgetvalue(result->get(), 0, 0), nullptr, 10);
}

void PgDatabase::DbCreateTableMessages(Clock::time_point) {
  // The version is tested before anything is created, so a database of a newer schema is left as
  // it was found. An unreadable version does not stop the creation.
  const std::optional<std::int64_t> version = readSchemaVersion();
  if (version.has_value() && *version > kSchemaVersion) {
    RefuseNewerSchema("The PostgreSQL database", *version);
  }
  createTables(kPgCreateMessages);
}

void PgDatabase::DbCreateTableUsers(Clock::time_point) {
  createTables(kPgCreateUsers);
  // The migration steps from the database's version, each a text run
  // between the lock and the version's write; 0 -> 1 writes only the
  // version.
  const std::optional<std::int64_t> version = readSchemaVersion();
  // Only a version known to be older is raised, so a second start, or a second server, finds the
  // version in place and changes nothing.
  if (!version.has_value() || *version >= kSchemaVersion) return;
  // The lock comes first in the same text, so servers that start together write the version one
  // after the other.
  createTables(std::string(kPgSchemaLock) +
               std::string(kPgWriteSchemaVersion[0]) +
               std::to_string(kSchemaVersion) +
               std::string(kPgWriteSchemaVersion[1]));
}

// The result is returned by value and the connection is released only after `op` has finished. As
// the return type is deduced, this definition must stay above its callers.
template <typename Op>
auto PgDatabase::onSession(Op op) {
  PgConnectionPool::Handle handle = pool_.Acquire();
  PgSession session(&handle);
  return op(session);
}

// The write is counted after it has ended and its connection is released, and also when it failed,
// because an error such as a lost connection does not prove that the row stayed unchanged.
template <typename Op>
bool PgDatabase::userWrite(Op op) {
  const bool ok = onSession(op);
  kept_.UserWriteEnded();
  return ok;
}

bool PgDatabase::UserAdd(std::string_view ip, std::string_view username,
                         Clock::time_point) {
  return userWrite([&](PgSession& s) { return s.UserAdd(ip, username); });
}
bool PgDatabase::UserNameChange(std::string_view ip, std::string_view username,
                                Clock::time_point) {
  return userWrite(
      [&](PgSession& s) { return s.UserNameChange(ip, username); });
}
bool PgDatabase::UserTimezoneSet(std::string_view ip, std::string_view timezone,
                                 Clock::time_point) {
  return userWrite(
      [&](PgSession& s) { return s.UserTimezoneSet(ip, timezone); });
}
bool PgDatabase::UserExists(std::string_view ip) {
  return onSession([&](PgSession& s) { return s.UserExists(ip); });
}
bool PgDatabase::UserNameExists(std::string_view username) {
  return onSession([&](PgSession& s) { return s.UserNameExists(username); });
}
std::optional<std::string> PgDatabase::UserNameGet(std::string_view ip) {
  return onSession([&](PgSession& s) { return s.UserNameGet(ip); });
}
std::string PgDatabase::UserGetTimezone(std::string_view ip) {
  return onSession([&](PgSession& s) { return s.UserGetTimezone(ip); });
}
std::vector<std::string> PgDatabase::UserNamesGet(
    const std::vector<std::string>& ips) {
  return onSession([&](PgSession& s) { return s.UserNamesGet(ips); });
}
bool PgDatabase::MessageAdd(std::string_view ip, std::string_view content,
                            Clock::time_point) {
  return onSession([&](PgSession& s) { return s.MessageAdd(ip, content); });
}
PgDatabase::DeleteResult PgDatabase::MessageDeleteIfOwner(
    std::string_view id, std::string_view ip, Clock::time_point) {
  return onSession(
      [&](PgSession& s) { return s.MessageDeleteIfOwner(id, ip); });
}
void PgDatabase::DeleteOldMessages(std::int64_t minutes, Clock::time_point) {
  return onSession([&](PgSession& s) { return s.DeleteOldMessages(minutes); });
}
std::optional<std::int64_t> PgDatabase::ChangeCount() {
  return onSession([&](PgSession& s) { return s.ChangeCount(); });
}
std::optional<PgDatabase::ViewerState> PgDatabase::ReadViewer(
    std::string_view viewer_ip) {
  return onSession([&](PgSession& s) { return s.ReadViewer(viewer_ip); });
}

// The returned rows belong to the PgResult and not to the connection, as libpq keeps them apart,
// so they can be visited after the connection went back to the pool.
std::optional<PgResult> PgDatabase::fetch(
    const PgStatement& statement, std::initializer_list<PgParam> params) {
  return onSession([&](PgSession& s) { return s.query(statement, params); });
}

void PgDatabase::MessagesGetForViewer(
    std::string_view viewer_ip,
    const std::function<void(const ViewerState&)>& viewer,
    const std::function<void(const Message&)>& visit) {
  // Goes through fetch and not through PgSession's method of the same name, which would keep the
  // connection busy during every visit.
  std::optional<PgResult> result =
      fetch(kPgMessagesForViewer, {PgParam::Bytes(viewer_ip)});
  if (!result.has_value()) return;
  viewer(viewerOf(result->get()));
  visitListed(result->get(), 1, 1, visit);
}

void PgDatabase::MessagesGet(
    std::string_view viewer_ip,
    const std::function<void(const std::string& zone)>& zone,
    const std::function<void(const Message&)>& visit) {
  // Narrows the viewer's state to its zone. When the read fails, neither callback is called.
  MessagesGetForViewer(
      viewer_ip, [&zone](const ViewerState& state) { zone(state.zone); },
      visit);
}

bool PgDatabase::MessagesGetWithState(
    std::string_view viewer_ip,
    const std::function<bool(const std::string& zone,
                             const StoreState& state)>& begin,
    const std::function<void(const Message&)>& visit) {
  // Most pages are kept: the state and the viewer's zone come first from
  // the user rows read shared with the requests that ask at once, and the
  // listing is read only when begin wants it. It belongs to that state only
  // when it was read in the same change count.
  if (const std::shared_ptr<const UserRows> rows = UserRowsGet(false).rows) {
    // A false from begin means the caller needs no listing; that counts as success, so true is
    // returned.
    if (!begin(rows->ZoneOf(std::string(viewer_ip)), rows->state)) return true;
    std::optional<PgResult> listed =
        fetch(kPgMessagesForViewer, {PgParam::Bytes(viewer_ip)});
    if (!listed.has_value()) return false;
    const ViewerState viewer = viewerOf(listed->get());
    visitListed(listed->get(), 1, 1, visit);
    // The entries have been visited by now, so on false the caller must discard them. If begin was
    // given change 41 and the listing was read at 42, the page would mix two states.
    return static_cast<std::uint64_t>(viewer.version) == rows->state.change;
  }
  // Without user rows, one snapshot supplies the state, the zone and the messages, so they belong
  // together and no comparison is needed. The price is that the listing is read even when begin
  // then declines it.
  std::optional<PgResult> result =
      fetch(kPgMessagesForViewer, {PgParam::Bytes(viewer_ip)});
  if (!result.has_value()) return false;
  const ViewerState viewer = viewerOf(result->get());
  if (!begin(viewer.zone, stateOf(static_cast<std::uint64_t>(viewer.version)))) {
    return true;
  }
  visitListed(result->get(), 1, 1, visit);
  return true;
}

bool PgDatabase::MessagesWindowGet(
    std::optional<std::string_view> viewer_ip, const WindowQuery& query,
    const std::function<bool(const WindowHead&)>& head,
    const std::function<void(const Message&)>& visit, WindowTotals* totals) {
  // The numbers are sent as text, and a missing viewer or missing totals as NULL or "false", so
  // one statement serves every form of the query.
  const std::string above = std::to_string(query.above);
  const std::string below = std::to_string(query.below);
  const std::string limit = std::to_string(query.limit);
  PgConnectionPool::Handle handle = pool_.Acquire();
  PgSession session(&handle);
  std::string failure;
  std::optional<PgResult> result = session.exec(
      kPgMessagesWindow,
      {viewer_ip.has_value() ? PgParam::Bytes(*viewer_ip) : PgParam::Null(),
       PgParam::Text(above), PgParam::Text(below), PgParam::Text(limit),
       PgParam::Text(query.newest ? "true" : "false"),
       PgParam::Text(totals != nullptr ? "true" : "false"),
       PgParam::Text(query.ids ? "true" : "false")},
      &failure);
  if (!result.has_value()) {
    if (query.report) PrintLine(failure);
    return false;
  }
  const PGresult* const r = result->get();
  const ViewerState viewer = viewerOf(r);
  WindowHead h;
  h.zone = viewer.zone;
  h.state = stateOf(static_cast<std::uint64_t>(viewer.version));
  // Runs before the totals are filled, so `head` must not rely on them. When it returns false,
  // `totals` is left untouched and no message is visited.
  if (!head(h)) return true;
  if (totals != nullptr) {
    totals->count = PgInteger(r, 0, 6);
    totals->max_id = PgInteger(r, 0, 7);
    const std::string_view md5 = PgBytes(r, 0, 8);
    // Takes the first 16 hex digits, 64 bits, which just fill the number: a text beginning
    // 00000000000000ff gives 255. Text that does not start with a hex digit leaves 0.
    std::uint64_t users = 0;
    std::from_chars(md5.data(), md5.data() + std::min<std::size_t>(16, md5.size()),
                    users, 16);
    totals->users = users;
    if (query.ids && !PQgetisnull(r, 0, 9)) {
      totals->ids_read = PgIntegerArray(PgBytes(r, 0, 9), &totals->ids);
    }
  }
  visitListed(r, 1, 1, visit);
  return true;
}

Store::UserRowsRead PgDatabase::readUserRows() {
  UserRowsRead read;
  // Taken before the statement is sent, so a write that ends while the rows are being read is not
  // counted as included. Taken afterwards, it could vouch for rows that lack that write.
  read.writes = UserWrites();
  std::shared_ptr<const UserRows> kept = kept_.LatestRows();
  const std::string kept_version =
      kept ? std::to_string(kept->state.change) : std::string();
  PgConnectionPool::Handle handle = pool_.Acquire();
  PgSession session(&handle);
  std::optional<PgResult> result = session.exec(
      kPgUserRows,
      {kept ? PgParam::Text(kept_version) : PgParam::Null()}, &read.failure);
  if (!result.has_value()) return read;
  const PGresult* const r = result->get();
  const auto version = static_cast<std::uint64_t>(PgInteger(r, 0, 1));
  // An unchanged count means the server sent no user rows, so the kept object itself is handed out
  // again. Building a new one from this result would give an empty table.
  if (kept && kept->state.change == version) {
    read.rows = std::move(kept);
    return read;
  }
  auto rows = std::make_shared<UserRows>();
  rows->state = stateOf(version);
  rows->rows.reserve(PQntuples(r));
  // Row 0 carries the change count; the users follow with address, name and zone in columns 2 to
  // 4. A NULL zone leaves the entry's timezone as it starts.
  for (int row = 1; row < PQntuples(r); ++row) {
    UserRows::Row& entry = rows->rows[std::string(PgBytes(r, row, 2))];
    entry.username = std::string(PgBytes(r, row, 3));
    if (!PQgetisnull(r, row, 4)) entry.timezone = std::string(PgBytes(r, row, 4));
  }
  // From here on the rows are shared with other readers and must not be changed; they are
  // complete, state included, before being kept.
  kept_.KeepRows(rows);
  read.rows = std::move(rows);
  return read;
}

Store::UserRowsRead PgDatabase::UserRowsGet(bool report) {
  // The failure text travels in the result, because one read may serve several callers and each
  // decides by `report` whether to print it.
  UserRowsRead read = kept_.SharedRowsRead([this] { return readUserRows(); });
  if (read.rows == nullptr && report) reportFailure(read.failure);
  return read;
}

// With change 41 and count 10 kept, a server still at 41 answers NULL and 10 is returned; at 42 it
// answers 42 and the new count, which replaces the kept pair.
KeptReads::CountRead PgDatabase::readCount() {
  const std::optional<KeptReads::Count> kept = kept_.LatestCount();
  // -1: no change count, so the statement counts.
  const std::string kept_text =
      kept ? std::to_string(kept->state.change) : std::string("-1");
  std::optional<PgResult> result =
      fetch(kPgMessagesCountIfChanged, {PgParam::Text(kept_text)});
  if (!result.has_value()) return KeptReads::CountRead{};  // printed
  const PGresult* const r = result->get();
  // NULL: the change count is still the kept count's.
  if (kept && PQgetisnull(r, 0, 1)) return {true, kept->count, ""};
  const std::int64_t version = PgInteger(r, 0, 0);
  const std::int64_t count = PgInteger(r, 0, 1);
  // Count and change come from the same row, so the kept count belongs to exactly that state.
  kept_.KeepCount(stateOf(static_cast<std::uint64_t>(version)), count);
  return {true, count, ""};
}

std::optional<bool> PgDatabase::AnyMessageFrom(std::string_view ip,
                                              std::int64_t up_to_id) {
  const std::string id = std::to_string(up_to_id);
  std::optional<PgResult> result =
      fetch(kPgAnyMessageFrom, {PgParam::Bytes(ip), PgParam::Text(id)});
  if (!result.has_value()) return std::nullopt;
  return PgInteger(result->get(), 0, 0) != 0;  // a boolean, in binary
}

std::int64_t PgDatabase::MessagesCount() {
  // A failed read gives 0, the same as an empty store; the error line was printed by the read
  // itself.
  const KeptReads::CountRead read =
      kept_.SharedCountRead([this] { return readCount(); });
  return read.ok ? read.count : 0;
}

bool PgDatabase::RunAtomically(const std::function<void(StoreSection&)>& body) {
  // However it ends, the section's writes of user rows have ended then.
  const ScopedGuard count_write([this] { kept_.UserWriteEnded(); });
  PgConnectionPool::Handle handle = pool_.Acquire();
  if (!handle.ok()) {
    // The body runs although nothing can be sent, so its callers see ordinary failed operations.
    // Each of those prints the reason; the line below prints it once for a body that ran none.
    PgSession unreachable(&handle);
    body(unreachable);
    if (!unreachable.reported_) reportFailure(handle.failure());
    return false;
  }
  // Ends a failed transaction, keeping the connection for the pool; should
  // even that fail, the pool drops the connection, which ends it too.
  const auto roll_back = [&handle] {
    // An idle connection has no transaction open, and a ROLLBACK there would only draw a warning
    // from the server.
    if (PQtransactionStatus(handle.conn()) != PQTRANS_IDLE) {
      std::string ignored;
      (void)handle.ExecText("ROLLBACK", &ignored);
    }
  };
  std::string failure;
  if (!handle.ExecText(kPgBeginAtomic, &failure).has_value()) {
    // The begin text may have opened the transaction before failing, for instance while waiting
    // for the lock, so it is ended before the body runs. The body's session is given the failure
    // text and sends nothing.
    roll_back();
    PgSession unbegun(&handle, failure);
    body(unbegun);
    if (!unbegun.reported_) reportFailure(failure);
    return false;
  }
  PgSession session(&handle);
  body(session);
  // Nothing is printed here, as the failing operation has already done so. The rollback covers the
  // body's earlier writes too, even those that returned true.
  if (session.failed()) {
    roll_back();
    return false;
  }
  std::optional<PgResult> committed = handle.ExecText("COMMIT", &failure);
  if (!committed.has_value()) {
    reportFailure(failure);
    roll_back();
    return false;
  }
  // The server answers COMMIT with ROLLBACK for a transaction that failed.
  if (std::string_view(PQcmdStatus(committed->get())) != "COMMIT") {
    reportFailure("the transaction was rolled back");
    return false;
  }
  return true;
}

void PgDatabase::Close() { pool_.Close(); }

std::unique_ptr<PgPresence> PgDatabase::NewSharedPresence() {
  // The presence object is given this database's pool, not one of its own, so it must be gone
  // before the database is.
  return std::make_unique<PgPresence>(&pool_);
}

}  // namespace parley
