// The text of every SQL statement the PostgreSQL store runs, each a fixed
// text with positional parameters whose casts give their types.
//
// Texts (addresses, names, zone names, contents) are stored as bytea, so
// that every byte passes as the SQLite store keeps it (NUL and bytes that
// are no UTF-8 included) and names compare byte for byte, in UNIQUE too.
// Times are timestamptz, to the whole second, and are listed in UTC.
//
// Every write also counts itself in `changes`, in the same statement (so in
// the same transaction): one row per slot, the slot picked by the backend's
// pid so that writers on different connections rarely wait for each other.
// The sum of the rows, the change count, grows with every committed write
// that changed a row; a reader that reads it with the data, or before the
// data, can tell later whether anything changed since.
#ifndef PARLEY_STORE_PG_STATEMENTS_H_
#define PARLEY_STORE_PG_STATEMENTS_H_

#include <cstdint>
#include <string_view>

#include "store/pg_connection_pool.h"

namespace parley {

// The advisory lock keys: one around the schema's creation (servers that
// start at once), one around the store's atomic sections.
inline constexpr std::int64_t kPgSchemaLockKey = 0x7061726c65790001;
inline constexpr std::int64_t kPgAtomicLockKey = 0x7061726c65790002;

#define PARLEY_PG_COUNTER_TABLE \
  "CREATE TABLE IF NOT EXISTS changes (\n" \
  "\tslot integer PRIMARY KEY,\n"          \
  "\tn bigint NOT NULL\n"                  \
  ")"

// Sent as text, several statements in one transaction.
inline constexpr std::string_view kPgCreateMessages =
    "SELECT pg_advisory_xact_lock(8097879414873325569);\n"
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "\tid bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n"
    "\tip_address bytea NOT NULL,\n"
    "\tcontent bytea NOT NULL,\n"
    "\tcreated_at timestamptz DEFAULT date_trunc('second', now())\n"
    ");\n" PARLEY_PG_COUNTER_TABLE;
inline constexpr std::string_view kPgCreateUsers =
    "SELECT pg_advisory_xact_lock(8097879414873325569);\n"
    "CREATE TABLE IF NOT EXISTS users (\n"
    "\tid bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n"
    "\tip_address bytea NOT NULL,\n"
    "\tusername bytea NOT NULL UNIQUE,\n"
    "\ttimezone bytea DEFAULT 'America/New_York'::bytea,\n"
    "\tcreated_at timestamptz DEFAULT date_trunc('second', now())\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS users_ip_address ON users (ip_address);\n"
    PARLEY_PG_COUNTER_TABLE;
// The schema's version (store/schema_version.h), in a table of one row,
// read under the schema's lock; no row is version 0 (a database made before
// versions were kept). Sent as text, several statements in one
// transaction.
inline constexpr std::string_view kPgReadSchemaVersion =
    "SELECT pg_advisory_xact_lock(8097879414873325569);\n"
    "CREATE TABLE IF NOT EXISTS schema_version (\n"
    "\tonly_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),\n"
    "\tversion bigint NOT NULL\n"
    ");\n"
    "SELECT version FROM schema_version";
// Ends a migration: the version written, never lowered. The steps before
// it go between the lock and this, in the same transaction.
inline constexpr std::string_view kPgSchemaLock =
    "SELECT pg_advisory_xact_lock(8097879414873325569);\n";
// The version written goes between the two halves.
inline constexpr std::string_view kPgWriteSchemaVersion[] = {
    "INSERT INTO schema_version (only_row, version) VALUES (true, ",
    ") ON CONFLICT (only_row) DO UPDATE "
    "SET version = greatest(schema_version.version, excluded.version)"};
// Who has been seen lately, by any server. Unlogged: it is not written to
// the log, and a crash of the database server empties it.
inline constexpr std::string_view kPgCreatePresence =
    "SELECT pg_advisory_xact_lock(8097879414873325569);\n"
    "CREATE UNLOGGED TABLE IF NOT EXISTS presence (\n"
    "\tip_address bytea PRIMARY KEY,\n"
    "\tseen_at timestamptz NOT NULL\n"
    ") WITH (fillfactor = 50)";
#undef PARLEY_PG_COUNTER_TABLE

// The tail of every write: counts it when the statement named w changed a
// row.
#define PARLEY_PG_COUNT_CHANGE                                        \
  "INSERT INTO changes (slot, n) SELECT pg_backend_pid() % 16, 1 "    \
  "WHERE EXISTS (SELECT 1 FROM w) "                                   \
  "ON CONFLICT (slot) DO UPDATE SET n = changes.n + 1"

// Sent as text inside the atomic section's transaction.
inline constexpr std::string_view kPgBeginAtomic =
    "BEGIN; SELECT pg_advisory_xact_lock(8097879414873325570)";

inline constexpr PgStatement kPgUserAdd = {
    "parley_user_add",
    "WITH w AS (INSERT INTO users (username, ip_address) "
    "VALUES ($1::bytea, $2::bytea) RETURNING 1) " PARLEY_PG_COUNT_CHANGE};
inline constexpr PgStatement kPgUserNameChange = {
    "parley_user_name_change",
    "WITH w AS (UPDATE users SET username = $1::bytea "
    "WHERE ip_address = $2::bytea RETURNING 1) " PARLEY_PG_COUNT_CHANGE};
inline constexpr PgStatement kPgUserTimezoneSet = {
    "parley_user_timezone_set",
    "WITH w AS (UPDATE users SET timezone = $1::bytea "
    "WHERE ip_address = $2::bytea RETURNING 1) " PARLEY_PG_COUNT_CHANGE};
inline constexpr PgStatement kPgUserExists = {
    "parley_user_exists",
    "SELECT 1 FROM users WHERE ip_address = $1::bytea LIMIT 1"};
inline constexpr PgStatement kPgUserNameExists = {
    "parley_user_name_exists",
    "SELECT 1 FROM users WHERE username = $1::bytea LIMIT 1"};
inline constexpr PgStatement kPgUserNameGet = {
    "parley_user_name_get",
    "SELECT username FROM users WHERE ip_address = $1::bytea "
    "ORDER BY id LIMIT 1"};
inline constexpr PgStatement kPgUserGetTimezone = {
    "parley_user_get_timezone",
    "SELECT timezone FROM users WHERE ip_address = $1::bytea "
    "ORDER BY id LIMIT 1"};
// Each user row of the addresses asked for, with its id: the reader keeps
// the lowest id's name for each address.
inline constexpr PgStatement kPgUserNamesGet = {
    "parley_user_names_get",
    "SELECT ip_address, username, id FROM users "
    "WHERE ip_address = ANY ($1::bytea[])"};
inline constexpr PgStatement kPgMessageAdd = {
    "parley_message_add",
    "WITH w AS (INSERT INTO messages (ip_address, content) "
    "VALUES ($1::bytea, $2::bytea) RETURNING 1) " PARLEY_PG_COUNT_CHANGE};
// One row per message and user row of its address (one with NULLs when the
// address has none), in message id order and, for one message, in user row
// order.
#define PARLEY_PG_LISTED                                                   \
  "m.id, m.ip_address, m.content, "                                        \
  "to_char(m.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), "    \
  "u.username"
#define PARLEY_PG_LISTED_FROM \
  " FROM messages m LEFT JOIN users u ON m.ip_address = u.ip_address"
// The listing for one viewer, in one snapshot: first a row of kind 0 with
// the change count and the viewer's zone (as UserGetTimezone reads it), then
// the listing's rows, of kind 1, in its order.
inline constexpr PgStatement kPgMessagesForViewer = {
    "parley_messages_for_viewer",
    "SELECT 0, (SELECT coalesce(sum(n), 0)::bigint FROM changes), "
    "(SELECT timezone FROM users WHERE ip_address = $1::bytea "
    "ORDER BY id LIMIT 1), NULL::bytea, NULL::text, NULL::bytea, NULL::bigint "
    "UNION ALL SELECT 1, " PARLEY_PG_LISTED ", u.id" PARLEY_PG_LISTED_FROM
    " ORDER BY 1, 2, 7"};
// A window of the listing for one viewer ($1, NULL for none), in one
// snapshot: the row of kind 0 as kPgMessagesForViewer's, with the count of
// messages, their largest id and the md5 of every user row when $6, and
// every message id up to $2 when $6 and $7; then the listing's rows of the
// messages with ids between $2 and $3 (exclusive), at most $4 of them, the
// newest when $5, else the oldest.
inline constexpr PgStatement kPgMessagesWindow = {
    "parley_messages_window",
    "SELECT 0, (SELECT coalesce(sum(n), 0)::bigint FROM changes), "
    "(SELECT timezone FROM users WHERE ip_address = $1::bytea "
    "ORDER BY id LIMIT 1), NULL::bytea, NULL::text, NULL::bytea, "
    "CASE WHEN $6::boolean THEN (SELECT count(*) FROM messages) END, "
    "CASE WHEN $6::boolean THEN (SELECT coalesce(max(id), 0) FROM messages) "
    "END, "
    "CASE WHEN $6::boolean THEN (SELECT md5(coalesce(string_agg("
    "id::text || ':' || encode(ip_address, 'hex') || ':' || "
    "encode(username, 'hex') || ':' || "
    "coalesce(encode(timezone, 'hex'), '-'), ',' ORDER BY id), '')) "
    "FROM users) END, "
    "CASE WHEN $6::boolean AND $7::boolean THEN (SELECT coalesce("
    "array_agg(id ORDER BY id), '{}') FROM messages WHERE id <= $2::bigint) "
    "END "
    "UNION ALL SELECT 1, " PARLEY_PG_LISTED ", u.id, NULL::bigint, NULL::text, "
    "NULL::bigint[] "
    "FROM (SELECT * FROM messages WHERE id > $2::bigint AND id < $3::bigint "
    "ORDER BY CASE WHEN $5::boolean THEN -id ELSE id END "
    "LIMIT $4::bigint) m LEFT JOIN users u ON m.ip_address = u.ip_address"
    " ORDER BY 1, 2, 7"};
inline constexpr PgStatement kPgMessagesCount = {
    "parley_messages_count", "SELECT count(*)" PARLEY_PG_LISTED_FROM};
// The change count and, unless it is $1, the count of the listing, in one
// snapshot (the count's subquery runs only when its branch is taken).
inline constexpr PgStatement kPgMessagesCountIfChanged = {
    "parley_messages_count_if_changed",
    "SELECT v.n, CASE WHEN v.n = $1::bigint THEN NULL ELSE "
    "(SELECT count(*)" PARLEY_PG_LISTED_FROM ") END "
    "FROM (SELECT coalesce(sum(n), 0)::bigint AS n FROM changes) v"};
#undef PARLEY_PG_LISTED
#undef PARLEY_PG_LISTED_FROM
// $1 is the id the id text stands for, or NULL when it stands for none.
inline constexpr PgStatement kPgMessageDeleteIfOwner = {
    "parley_message_delete_if_owner",
    "WITH w AS (DELETE FROM messages WHERE id = $1::bigint "
    "AND ip_address = $2::bytea RETURNING 1), "
    "counted AS (" PARLEY_PG_COUNT_CHANGE ") SELECT count(*) FROM w"};
// Keeps a message created exactly $1 minutes ago, to the second.
inline constexpr PgStatement kPgDeleteOldMessages = {
    "parley_delete_old_messages",
    "WITH w AS (DELETE FROM messages WHERE created_at < "
    "date_trunc('second', now()) - make_interval(mins => $1::integer) "
    "RETURNING 1) " PARLEY_PG_COUNT_CHANGE};
#undef PARLEY_PG_COUNT_CHANGE

// Whether address $1 has a message with an id of at most $2.
inline constexpr PgStatement kPgAnyMessageFrom = {
    "parley_any_message_from",
    "SELECT EXISTS (SELECT 1 FROM messages WHERE ip_address = $1::bytea "
    "AND id <= $2::bigint)"};
inline constexpr PgStatement kPgChangeCount = {
    "parley_change_count",
    "SELECT coalesce(sum(n), 0)::bigint FROM changes"};
// In one snapshot: a row of kind 0 with the change count; then, unless the
// count is $1, one row of kind 1 per address with the name and zone of its
// lowest-id user row.
inline constexpr PgStatement kPgUserRows = {
    "parley_user_rows",
    "SELECT 0, (SELECT coalesce(sum(n), 0)::bigint FROM changes), "
    "NULL::bytea, NULL::bytea, NULL::bytea "
    "UNION ALL SELECT 1, NULL, r.ip_address, r.username, r.timezone FROM "
    "(SELECT DISTINCT ON (ip_address) ip_address, username, timezone "
    "FROM users ORDER BY ip_address, id) r "
    "WHERE (SELECT coalesce(sum(n), 0)::bigint FROM changes) "
    "IS DISTINCT FROM $1::bigint "
    "ORDER BY 1"};
// The change count and the viewer's zone, in one snapshot.
inline constexpr PgStatement kPgReadViewer = {
    "parley_read_viewer",
    "SELECT (SELECT coalesce(sum(n), 0)::bigint FROM changes), "
    "(SELECT timezone FROM users WHERE ip_address = $1::bytea "
    "ORDER BY id LIMIT 1)"};

// A sighting; a later one of the same address (from any server) replaces
// it, an earlier one that arrives late does not.
inline constexpr PgStatement kPgPresenceRecord = {
    "parley_presence_record",
    "INSERT INTO presence (ip_address, seen_at) VALUES ($1::bytea, now()) "
    "ON CONFLICT (ip_address) DO UPDATE "
    "SET seen_at = greatest(presence.seen_at, excluded.seen_at)"};
// A flush of sightings: $1 holds each address once.
inline constexpr PgStatement kPgPresenceRecordMany = {
    "parley_presence_record_many",
    "INSERT INTO presence (ip_address, seen_at) "
    "SELECT unnest($1::bytea[]), now() "
    "ON CONFLICT (ip_address) DO UPDATE "
    "SET seen_at = greatest(presence.seen_at, excluded.seen_at)"};
inline constexpr PgStatement kPgPresenceExpire = {
    "parley_presence_expire",
    "DELETE FROM presence WHERE seen_at < now() - interval '10 seconds'"};
// Each address seen in the 10 seconds up to $1 (now when NULL), with the
// name and id of each user row of it (NULLs when it has none): the reader
// keeps the lowest id's, as UserNameGet yields it. (Picking it here would
// sort the rows, which costs more than the join.)
inline constexpr PgStatement kPgPresenceList = {
    "parley_presence_list",
    "SELECT p.ip_address, u.username, u.id FROM presence p "
    "LEFT JOIN users u ON u.ip_address = p.ip_address "
    "WHERE p.seen_at >= coalesce($1::timestamptz, now()) - "
    "interval '10 seconds'"};

}  // namespace parley

#endif  // PARLEY_STORE_PG_STATEMENTS_H_
