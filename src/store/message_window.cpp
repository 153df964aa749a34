// Database::MessagesWindowGet: a bounded window of the listing in one read
// transaction of the SQLite file.
#include <sqlite3.h>

#include <charconv>
#include <string>

#include "store/database.h"
#include "store/statements.h"
#include "util/output.h"

namespace parley {

namespace {

// The window's bounds: the id of the oldest (newest) of the newest (oldest)
// ?3 messages between ?1 and ?2, exclusive; ?1 (0) when there are none.
constexpr std::string_view kSqlWindowNewest =
    "SELECT coalesce(min(id), 0) FROM (SELECT id FROM messages "
    "WHERE id > ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3)";
constexpr std::string_view kSqlWindowOldest =
    "SELECT coalesce(max(id), ?1) FROM (SELECT id FROM messages "
    "WHERE id > ?1 AND id < ?2 ORDER BY id LIMIT ?3)";
// The listing's own join over the ids from ?1 to ?2, inclusive: SQLite
// plans it as it plans the listing (messages in id order, each joined to
// its address's user rows in the order of the same automatic index), so
// that a message listed more than once lists its rows in the same order.
constexpr std::string_view kSqlWindowListing =
    "SELECT messages.id, messages.ip_address, messages.content, "
    "strftime('%Y-%m-%d %H:%M:%S', messages.created_at) as created_at, "
    "users.username FROM messages "
    "LEFT JOIN users ON messages.ip_address = users.ip_address "
    "WHERE messages.id >= ?1 AND messages.id <= ?2";
// Two separate aggregates, so that the count is SQLite's count of the
// table's b-tree and the largest id one step down its right edge.
constexpr std::string_view kSqlWindowTotals =
    "SELECT (SELECT count(*) FROM messages), "
    "(SELECT coalesce(max(id), 0) FROM messages)";

// The ids up to ?1, for a caller that compares them with an earlier list.
constexpr std::string_view kSqlWindowIds =
    "SELECT id FROM messages WHERE id <= ?1 ORDER BY id";

constexpr std::string_view kSqlWindowUsers =
    "SELECT id, ip_address, username, timezone FROM users ORDER BY id";

// FNV-1a over a column's type and bytes.
void digest(std::uint64_t* h, sqlite3_stmt* stmt, int column) {
  auto add = [h](unsigned char byte) {
    *h ^= byte;
    *h *= 1099511628211ULL;
  };
  const int type = sqlite3_column_type(stmt, column);
  add(static_cast<unsigned char>(type));
  if (type == SQLITE_NULL) return;
  const auto* bytes =
      static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
  const int n = sqlite3_column_bytes(stmt, column);
  for (int i = 0; i < 4; ++i) add(static_cast<unsigned char>(n >> (8 * i)));
  for (int i = 0; i < n; ++i) add(bytes[i]);
}

// One window row read in place, filled in listing column order up to the
// first NULL; valid until the statement is stepped again.
struct WindowRow {
  Message view;
  char digits[24];

  void Read(sqlite3_stmt* stmt) {
    std::string_view* const fields[] = {&view.Id, &view.SenderIp, &view.Content,
                                        &view.Timestamp, &view.SenderUsername};
    for (std::string_view* field : fields) *field = std::string_view();
    for (int column = 0; column < 5; ++column) {
      const int type = sqlite3_column_type(stmt, column);
      if (type == SQLITE_NULL) break;
      if (column == 0 && type == SQLITE_INTEGER) {
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits,
                                             sqlite3_column_int64(stmt, 0));
        (void)ec;
        view.Id = std::string_view(digits, end - digits);
      } else {
        const unsigned char* text = sqlite3_column_text(stmt, column);
        if (text != nullptr) {
          *fields[column] = std::string_view(
              reinterpret_cast<const char*>(text),
              static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
        }
      }
    }
  }
};

}  // namespace

bool Database::MessagesWindowGet(
    std::optional<std::string_view> viewer_ip, const WindowQuery& query,
    const std::function<bool(const WindowHead&)>& head,
    const std::function<void(const Message&)>& visit, WindowTotals* totals) {
  // In the gate, as the other reads: a write of this process waits for the
  // gate rather than in SQLite's busy handler behind this read.
  return readInGate(
      [&] { return windowRead(viewer_ip, query, head, visit, totals); });
}

bool Database::windowRead(
    std::optional<std::string_view> viewer_ip, const WindowQuery& query,
    const std::function<bool(const WindowHead&)>& head,
    const std::function<void(const Message&)>& visit, WindowTotals* totals) {
  auto report = [&query](const std::string& failure) {
    if (query.report) PrintLine(failure);
  };
  Prepared p = Prepare(pool_, kSqlReadTransaction, {});
  if (p.stmt == nullptr) {
    report(p.failure);
    return false;
  }
  if (sqlite3_step(p.stmt) != SQLITE_ROW) {
    report(FailureText(p.handle.db()));
    return false;
  }
  WindowHead h;
  h.state = p.handle.State();
  std::string failure;
  if (viewer_ip.has_value() &&
      !readTimezone(p.handle, *viewer_ip, &h.zone, &failure)) {
    report(failure);
    return false;
  }
  if (!head(h)) return true;
  if (totals != nullptr) {
    sqlite3_stmt* read = p.handle.Prepare(kSqlWindowTotals, &failure);
    if (read == nullptr) {
      report(failure);
      return false;
    }
    if (sqlite3_step(read) != SQLITE_ROW) {
      report(FailureText(p.handle.db()));
      return false;
    }
    totals->count = sqlite3_column_int64(read, 0);
    totals->max_id = sqlite3_column_int64(read, 1);
    sqlite3_stmt* users = p.handle.Prepare(kSqlWindowUsers, &failure);
    if (users == nullptr) {
      report(failure);
      return false;
    }
    std::uint64_t h = 14695981039346656037ULL;
    int rc;
    while ((rc = sqlite3_step(users)) == SQLITE_ROW) {
      for (int column = 0; column < 4; ++column) digest(&h, users, column);
    }
    if (rc != SQLITE_DONE) {
      report(FailureText(p.handle.db()));
      return false;
    }
    totals->users = h;
    if (query.ids) {
      sqlite3_stmt* ids = p.handle.Prepare(kSqlWindowIds, &failure);
      if (ids == nullptr) {
        report(failure);
        return false;
      }
      if (sqlite3_bind_int64(ids, 1, query.above) != SQLITE_OK) {
        report(FailureText(p.handle.db()));
        return false;
      }
      totals->ids.clear();
      while ((rc = sqlite3_step(ids)) == SQLITE_ROW) {
        totals->ids.push_back(sqlite3_column_int64(ids, 0));
      }
      if (rc != SQLITE_DONE) {
        report(FailureText(p.handle.db()));
        return false;
      }
      totals->ids_read = true;
    }
  }
  sqlite3_stmt* bound = p.handle.Prepare(
      query.newest ? kSqlWindowNewest : kSqlWindowOldest, &failure);
  if (bound == nullptr) {
    report(failure);
    return false;
  }
  if (sqlite3_bind_int64(bound, 1, query.above) != SQLITE_OK ||
      sqlite3_bind_int64(bound, 2, query.below) != SQLITE_OK ||
      sqlite3_bind_int64(bound, 3, query.limit) != SQLITE_OK ||
      sqlite3_step(bound) != SQLITE_ROW) {
    report(FailureText(p.handle.db()));
    return false;
  }
  const std::int64_t edge = sqlite3_column_int64(bound, 0);
  if (edge == 0 || (!query.newest && edge == query.above)) return true;
  const std::int64_t low = query.newest ? edge : query.above + 1;
  const std::int64_t high = query.newest ? query.below - 1 : edge;
  sqlite3_stmt* window = p.handle.Prepare(kSqlWindowListing, &failure);
  if (window == nullptr) {
    report(failure);
    return false;
  }
  if (sqlite3_bind_int64(window, 1, low) != SQLITE_OK ||
      sqlite3_bind_int64(window, 2, high) != SQLITE_OK) {
    report(FailureText(p.handle.db()));
    return false;
  }
  WindowRow row;
  int rc;
  while ((rc = sqlite3_step(window)) == SQLITE_ROW) {
    row.Read(window);
    visit(row.view);
  }
  if (rc != SQLITE_DONE) {
    report(FailureText(p.handle.db()));
    return false;
  }
  return true;
}

}  // namespace parley
