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

// The listing's join over the messages of one window: ?1 and ?2 bound the
// ids (exclusive), ?3 the number of messages. Each message's rows come in
// user row order, as the listing's join yields them (it reads users in id
// order for each message).
constexpr std::string_view kSqlWindowNewest =
    "SELECT m.id, m.ip_address, m.content, "
    "strftime('%Y-%m-%d %H:%M:%S', m.created_at), users.username "
    "FROM (SELECT id, ip_address, content, created_at FROM messages "
    "WHERE id > ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3) AS m "
    "LEFT JOIN users ON m.ip_address = users.ip_address "
    "ORDER BY m.id, users.id";
constexpr std::string_view kSqlWindowOldest =
    "SELECT m.id, m.ip_address, m.content, "
    "strftime('%Y-%m-%d %H:%M:%S', m.created_at), users.username "
    "FROM (SELECT id, ip_address, content, created_at FROM messages "
    "WHERE id > ?1 AND id < ?2 ORDER BY id LIMIT ?3) AS m "
    "LEFT JOIN users ON m.ip_address = users.ip_address "
    "ORDER BY m.id, users.id";
// Two separate aggregates, so that the count is SQLite's count of the
// table's b-tree and the largest id one step down its right edge.
constexpr std::string_view kSqlWindowTotals =
    "SELECT (SELECT count(*) FROM messages), "
    "(SELECT coalesce(max(id), 0) FROM messages)";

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
  Prepared p = Prepare(pool_, kSqlReadTransaction, {});
  if (p.stmt == nullptr) {
    PrintLine(p.failure);
    return false;
  }
  if (sqlite3_step(p.stmt) != SQLITE_ROW) {
    PrintLine(FailureText(p.handle.db()));
    return false;
  }
  WindowHead h;
  h.state = p.handle.State();
  std::string failure;
  if (viewer_ip.has_value() &&
      !readTimezone(p.handle, *viewer_ip, &h.zone, &failure)) {
    PrintLine(failure);
    return false;
  }
  if (!head(h)) return true;
  if (totals != nullptr) {
    sqlite3_stmt* read = p.handle.Prepare(kSqlWindowTotals, &failure);
    if (read == nullptr) {
      PrintLine(failure);
      return false;
    }
    if (sqlite3_step(read) != SQLITE_ROW) {
      PrintLine(FailureText(p.handle.db()));
      return false;
    }
    totals->count = sqlite3_column_int64(read, 0);
    totals->max_id = sqlite3_column_int64(read, 1);
  }
  sqlite3_stmt* window = p.handle.Prepare(
      query.newest ? kSqlWindowNewest : kSqlWindowOldest, &failure);
  if (window == nullptr) {
    PrintLine(failure);
    return false;
  }
  if (sqlite3_bind_int64(window, 1, query.above) != SQLITE_OK ||
      sqlite3_bind_int64(window, 2, query.below) != SQLITE_OK ||
      sqlite3_bind_int64(window, 3, query.limit) != SQLITE_OK) {
    PrintLine(FailureText(p.handle.db()));
    return false;
  }
  WindowRow row;
  int rc;
  while ((rc = sqlite3_step(window)) == SQLITE_ROW) {
    row.Read(window);
    visit(row.view);
  }
  if (rc != SQLITE_DONE) {
    PrintLine(FailureText(p.handle.db()));
    return false;
  }
  return true;
}

}  // namespace parley
