// Database's reads of user rows: one address's row (kept in the pool's
// UserRowCache between reads), the names of many, and every row at once
// (kept for the state it was read in).
#include <sqlite3.h>

#include <utility>

#include "store/database.h"
#include "store/statements.h"
#include "store/statement.h"
#include "util/ascii.h"
#include "util/output.h"

namespace parley {

std::vector<std::string> Database::UserNamesGet(
    const std::vector<std::string>& ips) {
  // The dereference needs a fresh StoreState to have `known` false: both places that return
  // nullopt are reached only when the caller's state is known.
  StoreState state;
  return *UserNamesGetIfChanged(ips, &state);
}

// Tries three sources in turn: the file watch, which may show that nothing changed without a
// connection; the kept names, valid for the state of one read transaction; and one query for the
// addresses left over. nullopt means the caller's names still hold, and *known is then left as it
// was. Otherwise the result has one name per entry of `ips`, in the same order, "" where there is
// no row.
std::optional<std::vector<std::string>> Database::UserNamesGetIfChanged(
    const std::vector<std::string>& ips, StoreState* known) {
  std::vector<std::string> names;
  if (ips.empty()) {
    *known = StoreState();
    return names;
  }
  if (known->known) {
    if (std::optional<StoreState> now = watch_.Unchanged();
        now.has_value() && now->SameAs(*known)) {
      return std::nullopt;
    }
  }
  bool unchanged = false;
  StoreState read_in;
  // Taken before the transaction opens, so that a write landing between the two is not taken for
  // one the state already includes.
  const std::optional<std::uint64_t> before = watch_.Before();
  readInGate([&] {
    Prepared p = FirstRow(pool_, kSqlReadTransaction, {});
    // `names` is still empty here and is sized after the lambda, so the caller gets "" for each
    // address together with a default state.
    if (p.stmt == nullptr) return;
    const StoreState state = p.handle.State();
    if (before.has_value()) watch_.Read(*before, state);
    if (known->known && state.SameAs(*known)) {
      unchanged = true;
      return;
    }
    names.resize(ips.size());
    UserRowCache& cache = pool_.Rows();
    const bool usable = cache.Advance(state);
    std::vector<bool> kept(ips.size(), false);
    // When the cache cannot serve this state, `kept` stays all false: every address is queried,
    // and nothing read is put in the cache.
    if (usable) cache.FindNames(state, ips, &names, &kept);
    // The addresses whose entries are not kept, each once.
    std::unordered_map<std::string, std::vector<std::size_t>> missing;
    // Positions are kept so that a repeated address is queried once and filled in everywhere: for
    // {a, b, a} with only b kept, `missing` is a -> {0, 2}.
    for (std::size_t i = 0; i < ips.size(); ++i) {
      if (!kept[i]) missing[ips[i]].push_back(i);
    }
    if (missing.empty()) {
      read_in = state;
      return;
    }
    std::string array = "[";
    for (const auto& [ip, places] : missing) {
      if (array.size() > 1) array += ',';
      array += '"';
      // Hex keeps quotes or other odd bytes in an address from breaking the quoted list, and the
      // whole list binds as one text however many addresses there are. "::1" alone gives
      // ["3A3A31"].
      for (unsigned char c : ip) AppendHexByte(&array, c, HexCase::kUpper);
      array += '"';
    }
    array += ']';
    std::string failure;
    sqlite3_stmt* query = p.handle.Prepare(kSqlUserNamesGet, &failure);
    if (query != nullptr && !BindTexts(query, {array})) {
      failure = FailureText(p.handle.db());
      query = nullptr;
    }
    if (query == nullptr) {
      PrintFailure(failure);
      return;
    }
    // Rows come in id order, so the first row seen for an address is its
    // lowest-id row.
    std::unordered_map<std::string, UserRowCache::Entry> found;
    bool any_row = false;
    int rc;
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
      any_row = true;
      rows_read_.fetch_add(1, std::memory_order_relaxed);
      UserRowCache::Entry entry;
      entry.has_row = true;
      // The query brings no zone, so `zone_known` is not set; userEntry later reads the zone by
      // the id stored here.
      entry.name = ColumnText(query, 1);
      entry.id = sqlite3_column_int64(query, 2);
      bytes_read_.fetch_add(entry.name.size(), std::memory_order_relaxed);
      found.try_emplace(ColumnText(query, 0), std::move(entry));
    }
    if (rc != SQLITE_DONE) {
      // Printed when the query fails at its start, not once rows came.
      if (!any_row) PrintFailure(FailureText(p.handle.db()));
      // Clears the names taken from the cache as well, so that a read that broke off yields no
      // mixture. `read_in` keeps its default, so the caller does not take the blanks for the names
      // of this state.
      for (std::string& name : names) name.clear();
      return;
    }
    for (auto& [ip, places] : missing) {
      // An address without a row keeps the default entry, which is cached too, so that its absence
      // need not be queried again. The names are copied out before the entry is moved into the
      // cache.
      UserRowCache::Entry entry;
      if (auto it = found.find(ip); it != found.end()) entry = it->second;
      for (std::size_t i : places) names[i] = entry.name;
      if (usable) cache.Put(state, ip, std::move(entry));
    }
    read_in = state;
  });
  if (unchanged) return std::nullopt;
  names.resize(ips.size());  // a failure before the names: every one ""
  *known = read_in;
  return names;
}

// A kept entry with its zone, or one saying there is no row, is returned without SQL. A kept row
// lacking its zone costs a read by id; anything else reads the address's whole row.
bool Database::userEntry(ConnectionPool::Handle& h, const StoreState& state,
                         bool usable, const std::string& ip,
                         UserRowCache::Entry* entry, std::string* failure) {
  UserRowCache& cache = pool_.Rows();
  if (usable) {
    if (std::optional<UserRowCache::Entry> kept = cache.Find(state, ip)) {
      *entry = std::move(*kept);
      if (entry->zone_known || !entry->has_row) return true;
      // The row is known but its zone is not kept (too long, or not read
      // yet): read it by the row's id.
      sqlite3_stmt* query = h.Prepare(kSqlUserZoneById, failure);
      if (query == nullptr) return false;
      if (sqlite3_bind_int64(query, 1, entry->id) != SQLITE_OK) {
        *failure = FailureText(h.db());
        return false;
      }
      const int rc = sqlite3_step(query);
      if (rc == SQLITE_ROW) {
        rows_read_.fetch_add(1, std::memory_order_relaxed);
        entry->zone = ColumnText(query, 0);
        bytes_read_.fetch_add(entry->zone.size(), std::memory_order_relaxed);
        entry->zone_known = true;
        // The reset comes after the zone is copied, since SQLite's column text does not outlive
        // it.
        sqlite3_reset(query);
        cache.Put(state, ip, *entry);
        return true;
      }
      sqlite3_reset(query);
      if (rc != SQLITE_DONE) {
        *failure = FailureText(h.db());
        return false;
      }
      // Gone in this state although kept: read the address's rows anew.
    }
  }
  sqlite3_stmt* query = h.Prepare(kSqlUserRow, failure);
  if (query != nullptr && !BindTexts(query, {ip})) {
    *failure = FailureText(h.db());
    query = nullptr;
  }
  if (query == nullptr) return false;
  *entry = UserRowCache::Entry();
  const int rc = sqlite3_step(query);
  if (rc == SQLITE_ROW) {
    rows_read_.fetch_add(1, std::memory_order_relaxed);
    entry->has_row = true;
    entry->id = sqlite3_column_int64(query, 0);
    entry->name = ColumnText(query, 1);
    entry->zone = ColumnText(query, 2);
    entry->zone_known = true;
    bytes_read_.fetch_add(entry->name.size() + entry->zone.size(),
                          std::memory_order_relaxed);
  } else if (rc != SQLITE_DONE) {
    *failure = FailureText(h.db());
  }
  sqlite3_reset(query);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
  // A result with no row is kept as well; failures have returned above and are never cached.
  if (usable) cache.Put(state, ip, *entry);
  return true;
}

// An address without a row is a success with an empty *zone_name; only a failed prepare, bind or
// step returns false.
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
    PrintFailure(failure);
    return std::string();
  }
  return zone_name;
}

std::shared_ptr<const UserRows> Database::userRowsIn(
    ConnectionPool::Handle& h, const StoreState& state, std::string* failure) {
  // The lambda runs only when the kept rows do not belong to `state`, so `h` must still have its
  // transaction open in that state.
  return kept_.RowsFor(state, [&]() -> std::shared_ptr<const UserRows> {
    sqlite3_stmt* query = h.Prepare(kSqlUserRows, failure);
    if (query == nullptr) return nullptr;
    auto rows = std::make_shared<UserRows>();
    rows->state = state;
    int rc;
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
      rows_read_.fetch_add(1, std::memory_order_relaxed);
      // Rows come in id order: the first row of an address is its lowest.
      rows->rows.try_emplace(
          ColumnText(query, 0),
          UserRows::Row{ColumnText(query, 1), ColumnText(query, 2)});
    }
    // The error text is taken before the reset, and the rows gathered so far are dropped, so that
    // a partial set is never kept as the whole table.
    if (rc != SQLITE_DONE) *failure = FailureText(h.db());
    sqlite3_reset(query);
    if (rc != SQLITE_DONE) return nullptr;
    return rows;
  });
}

bool Database::Readable() {
  return readInGate([&] {
    Prepared p = FirstRow(pool_, kSqlReadTransaction, {});
    if (p.stmt == nullptr) return false;
    std::string failure;
    // Opening the transaction is not enough: the user rows must also be had for its state, either
    // kept or read now.
    return userRowsIn(p.handle, p.handle.State(), &failure) != nullptr;
  });
}

Database::UserRowsRead Database::UserRowsGet(bool report) {
  // The writes counted before the look: a write that ended after it may
  // not be in the rows.
  const std::uint64_t writes = UserWrites();
  // Both conditions are needed: the file unwritten since the last read, and kept rows that belong
  // to that very state. Failing either, the call joins or starts a shared read.
  if (const std::optional<StoreState> unchanged = watch_.Unchanged()) {
    if (std::shared_ptr<const UserRows> rows = kept_.RowsIn(*unchanged)) {
      // Unwritten since the last read: no read to share.
      return UserRowsRead{std::move(rows), writes, ""};
    }
  }
  UserRowsRead read = kept_.SharedRowsRead([this] { return readUserRows(); });
  // With `report` false nothing is printed here, and the failure's text still reaches the caller
  // in the result.
  if (read.rows == nullptr && report) PrintFailure(read.failure);
  return read;
}

}  // namespace parley
