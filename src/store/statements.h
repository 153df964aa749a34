// The text of every SQL statement the store runs, each a fixed text with
// positional parameters. Shared with the raw SQLite benchmark, which runs
// the same statements without the server around them.
#ifndef PARLEY_STORE_STATEMENTS_H_
#define PARLEY_STORE_STATEMENTS_H_

#include <string_view>

namespace parley {

inline constexpr std::string_view kSqlCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tip_address TEXT NOT NULL,\n"
    "\t\tcontent TEXT NOT NULL,\n"
    "\t\tcreated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    "\t)";
inline constexpr std::string_view kSqlCreateUsers =
    "CREATE TABLE IF NOT EXISTS users (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tip_address TEXT NOT NULL,\n"
    "\t\tusername TEXT NOT NULL UNIQUE,\n"
    "\t\ttimezone TEXT DEFAULT 'America/New_York',\n"
    "\t\tcreated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
    "\t)";
inline constexpr std::string_view kSqlUserAdd =
    "INSERT INTO users (username, ip_address) VALUES (?, ?)";
inline constexpr std::string_view kSqlUserNameChange =
    "UPDATE users SET username = ? WHERE ip_address = ?";
inline constexpr std::string_view kSqlUserTimezoneSet =
    "UPDATE users SET timezone = ? WHERE ip_address = ?";
inline constexpr std::string_view kSqlUserExists =
    "SELECT * FROM users WHERE ip_address = ?";
inline constexpr std::string_view kSqlUserNameExists =
    "SELECT * FROM users WHERE username = ?";
inline constexpr std::string_view kSqlUserNameGet =
    "SELECT username FROM users WHERE ip_address = ?";
inline constexpr std::string_view kSqlUserGetTimezone =
    "SELECT timezone FROM users WHERE ip_address = ?";
// The addresses arrive as one JSON array of the hex forms of their bytes:
// json_each cuts a string at an escaped NUL, while hex() carries every byte.
// The type test keeps the match exact: a text parameter never equals a blob.
inline constexpr std::string_view kSqlUserNamesGet =
    "SELECT ip_address, username, id FROM users "
    "WHERE typeof(ip_address) = 'text' "
    "AND hex(ip_address) IN (SELECT value FROM json_each(?)) ORDER BY id";
// One address's rows, lowest id first (SQLite scans users in id order),
// for what is kept of it (UserRowCache).
inline constexpr std::string_view kSqlUserRow =
    "SELECT id, username, timezone FROM users WHERE ip_address = ?";
// The zone name of one row, found by its id.
inline constexpr std::string_view kSqlUserZoneById =
    "SELECT timezone FROM users WHERE id = ?";
// Every address's user rows, lowest id first, for UserRows: only text
// addresses, as a text parameter equals no blob.
inline constexpr std::string_view kSqlUserRows =
    "SELECT ip_address, username, timezone FROM users "
    "WHERE typeof(ip_address) = 'text' ORDER BY id";
// One row read from the file's header and no table: stepped to that row,
// it holds one read transaction open for the statements that follow it on
// the same connection, and its failures are the ones any read of the file
// meets first (the file cannot be opened, is locked, or is no database).
inline constexpr std::string_view kSqlReadTransaction =
    "PRAGMA schema_version";
inline constexpr std::string_view kSqlMessageAdd =
    "INSERT INTO messages (ip_address, content) VALUES (?, ?)";
inline constexpr std::string_view kSqlMessagesGet =
    "\n\t\tSELECT messages.id, messages.ip_address, messages.content, "
    "\n\t\tstrftime('%Y-%m-%d %H:%M:%S', messages.created_at) as created_at, "
    "\n\t\tusers.username"
    "\n\t\tFROM messages "
    "\n\t\tLEFT JOIN users ON messages.ip_address = users.ip_address;"
    "\n\t";
// Counts the rows of the listing's join, so it always equals the listing's
// length. The join yields one row per message unless some address has more
// than one user row, so while no address has, the count of messages (read
// from the table's b-tree, without visiting rows) is the same number; only
// otherwise is the join itself counted. One statement, so both parts read
// the same state of the file; messages is named first, so that a missing
// table is reported as the join reports it.
inline constexpr std::string_view kSqlMessagesCount =
    "SELECT CASE WHEN EXISTS "
    "(SELECT 1 FROM users GROUP BY ip_address HAVING count(*) > 1) "
    "THEN (SELECT count(*) FROM messages "
    "LEFT JOIN users ON messages.ip_address = users.ip_address) "
    "ELSE total.n END FROM (SELECT count(*) AS n FROM messages) AS total";
// Whether an address has a message with an id of at most the second value.
inline constexpr std::string_view kSqlAnyMessageFrom =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE ip_address = ? AND id <= ?)";
// The listing's length while no address has several user rows, and
// whether one has.
inline constexpr std::string_view kSqlMessagesTotal =
    "SELECT count(*) FROM messages";
inline constexpr std::string_view kSqlSeveralRowsPerAddress =
    "SELECT EXISTS "
    "(SELECT 1 FROM users GROUP BY ip_address HAVING count(*) > 1)";
inline constexpr std::string_view kSqlMessageDeleteIfOwner =
    "DELETE FROM messages WHERE id = ? AND ip_address = ?";
inline constexpr std::string_view kSqlDeleteOldMessages =
    "DELETE FROM messages WHERE created_at < datetime('now', ? || ' minutes')";

}  // namespace parley

#endif  // PARLEY_STORE_STATEMENTS_H_
