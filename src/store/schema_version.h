// The version of the stores' schema: what a server knows, and its refusal
// of a database made by a newer one.
//
// Each store keeps the version in its database (SQLite: the file's
// user_version; PostgreSQL: the one-row table schema_version) and checks it
// when the tables are created at start: DbCreateTableMessages, the first,
// refuses a newer version before anything is written; DbCreateTableUsers,
// the last, takes an older one through the migration steps up to
// kSchemaVersion. Step 0 -> 1 writes only the version: the tables of files
// and databases made before versions were kept are those of version 1.
// A database that cannot be read at start is not checked (as the tables'
// creation, its failure is discarded).
#ifndef PARLEY_STORE_SCHEMA_VERSION_H_
#define PARLEY_STORE_SCHEMA_VERSION_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace parley {

// The version this server's statements are written for.
inline constexpr std::int64_t kSchemaVersion = 1;

// The line printed for a database of version `found`, newer than
// kSchemaVersion; `database` names it.
std::string NewerSchemaLine(std::string_view database, std::int64_t found);

// Prints NewerSchemaLine and ends the process at once (no destructors run)
// with exit status 1: a server must not run its statements on a schema it
// does not know.
[[noreturn]] void RefuseNewerSchema(std::string_view database,
                                    std::int64_t found);

}  // namespace parley

#endif  // PARLEY_STORE_SCHEMA_VERSION_H_
