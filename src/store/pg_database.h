// PgDatabase: the chat store of users and messages in one PostgreSQL
// database, shared by any number of servers; PgSession: its operations on
// one connection.
#ifndef PARLEY_STORE_PG_DATABASE_H_
#define PARLEY_STORE_PG_DATABASE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/message.h"
#include "store/pg_connection_pool.h"

namespace parley {

// The store's operations, each one statement, on one connection: either
// autocommit (each statement its own transaction, as PgDatabase runs them)
// or inside the transaction of an atomic section (PgDatabase::RunAtomically).
// Their meaning is that of the SQLite store's operations of the same names:
//  - message ids increase and are never reused (an identity column);
//  - a message's created_at is the time of its insert to the whole second,
//    listed in UTC as "YYYY-MM-DD HH:MM:SS";
//  - the listing has one entry per message and user row of its address, in
//    message id order (a message whose address has two user rows is listed
//    twice, one without a user row once with an empty name), and each entry
//    is filled in column order up to the first NULL;
//  - a single-row read yields the address's lowest-id row;
//  - names compare byte for byte, and so does the UNIQUE test of names;
//  - the default zone of a new user row is "America/New_York".
//
// Failures: every operation but MessageDeleteIfOwner prints the server's (or
// libpq's) error text as one line on standard output when its statement
// fails and returns its empty result ("", false, 0, {}, nullopt); writes
// return whether they succeeded. MessageDeleteIfOwner prints nothing and
// returns the failure.
//
// Every write that changes a row also raises the change count in the same
// transaction (see pg_statements.h). A cache validated by it reads the count
// in the same statement as the data (MessagesForEachForViewer) or before
// the data (ReadViewer, ChangeCount), never after.
//
// Not thread-safe: a session is used by one thread at a time. It borrows
// its connection for as long as it lives.
class PgSession {
 public:
  struct DeleteResult {
    std::int64_t deleted = 0;
    std::optional<std::string> failure;  // the server's text; absent on success
  };
  // What a page for one viewer depends on besides the messages.
  struct ViewerState {
    std::string zone;         // as UserGetTimezone yields it
    std::int64_t version = 0; // the change count
  };

  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Adds a user row with the default zone. The address is bound to the
  // second placeholder.
  [[nodiscard]] bool UserAdd(std::string_view ip, std::string_view username);
  // Renames every row of the address; no row is no change and no failure.
  [[nodiscard]] bool UserNameChange(std::string_view ip,
                                    std::string_view username);
  // Sets the zone name of every row of the address.
  [[nodiscard]] bool UserTimezoneSet(std::string_view ip,
                                     std::string_view timezone);
  bool UserExists(std::string_view ip);
  bool UserNameExists(std::string_view username);
  // The name of the address's lowest-id row; "" when none.
  std::string UserNameGet(std::string_view ip);
  // What UserExists(ip) and UserNameGet(ip) would yield, from one statement
  // (so from one snapshot, atomic without a lock): the name, or nullopt
  // when the address has no row. A failure is printed once for each of the
  // two operations and yields nullopt.
  std::optional<std::string> UserNameIfExists(std::string_view ip);
  // The zone name of the address's lowest-id row; "" when none or NULL.
  std::string UserGetTimezone(std::string_view ip);
  // For each address, what UserNameGet would yield, in one statement. On
  // failure every element is "".
  std::vector<std::string> UserNamesGet(const std::vector<std::string>& ips);

  [[nodiscard]] bool MessageAdd(std::string_view ip, std::string_view content);
  // The listing.
  std::vector<Message> MessagesGet();
  // Visits each listing entry in order. The view is valid only during its
  // visit.
  void MessagesForEach(const std::function<void(const MessageView&)>& visit);
  // The listing for one viewer, read in one snapshot with the viewer's zone
  // and the change count, which `viewer` is given once before the first
  // message (also when there is none). On failure neither is called.
  void MessagesForEachForViewer(
      std::string_view viewer_ip,
      const std::function<void(const ViewerState&)>& viewer,
      const std::function<void(const MessageView&)>& visit);
  // The number of entries the listing has.
  std::int64_t MessagesCount();
  // Deletes message `id` if `ip` posted it. The id text names the message
  // as SQLite would read it against an integer id (MessageIdOfText): "12"
  // and "12.0" name 12, a text that is no number names none and deletes
  // nothing. Prints nothing; a failure is returned with deleted == 0.
  [[nodiscard]] DeleteResult MessageDeleteIfOwner(std::string_view id,
                                                  std::string_view ip);
  // Deletes the messages created more than `minutes` ago, by the database
  // server's clock, keeping one created exactly that long ago to the
  // second. Below 1 runs no statement. Ages beyond the 32 bits the server
  // takes are cut to them (a cut-off some 4,000 years ago).
  void DeleteOldMessages(std::int64_t minutes);

  // The change count; nullopt on failure.
  std::optional<std::int64_t> ChangeCount();
  // The viewer's zone and the change count, in one snapshot; nullopt on
  // failure.
  std::optional<ViewerState> ReadViewer(std::string_view viewer_ip);

  // Whether a statement of this session failed.
  bool failed() const { return failed_; }

 private:
  friend class PgDatabase;
  // Borrows `handle` for its lifetime.
  explicit PgSession(PgConnectionPool::Handle* handle) : handle_(handle) {}

  // Runs a statement; on failure sets *failure (and failed_).
  std::optional<PgResult> exec(const PgStatement& statement,
                               std::initializer_list<PgParam> params,
                               std::string* failure);
  // A write whose failure is printed; returns whether it succeeded.
  bool write(const PgStatement& statement,
             std::initializer_list<PgParam> params);
  // A query whose failure is printed.
  std::optional<PgResult> query(const PgStatement& statement,
                                std::initializer_list<PgParam> params);

  PgConnectionPool::Handle* const handle_;
  bool failed_ = false;
};

// PgDatabase is the chat store on PostgreSQL: the operations of PgSession,
// each on a connection of its pool, plus the table creations and the atomic
// sections. Owned by the server; several servers may share one database.
//
// Thread-safe: any operation may run from any thread at once, each on a
// connection of its own; the store takes no lock of its own but the pool's
// leaf lock. A statement that waits for a lock held elsewhere (a row another
// transaction writes, the atomic sections' lock) fails after the pool's
// wait, 5000 ms by default, with "canceling statement due to lock timeout".
// The listings read their rows before visiting them and give the connection
// back first, so a visit holds no connection.
class PgDatabase {
 public:
  using DeleteResult = PgSession::DeleteResult;
  using ViewerState = PgSession::ViewerState;

  // Connects to nothing yet: the first statement does. `conninfo` is a
  // libpq connection string or URI.
  explicit PgDatabase(std::string conninfo,
                      PgConnectionPool::Options options = {});
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  // Create the tables (and the change count's) when absent; failures are
  // discarded unprinted. Safe when several servers start at once.
  void DbCreateTableMessages();
  void DbCreateTableUsers();

  // As PgSession's.
  [[nodiscard]] bool UserAdd(std::string_view ip, std::string_view username);
  [[nodiscard]] bool UserNameChange(std::string_view ip,
                                    std::string_view username);
  [[nodiscard]] bool UserTimezoneSet(std::string_view ip,
                                     std::string_view timezone);
  bool UserExists(std::string_view ip);
  bool UserNameExists(std::string_view username);
  std::string UserNameGet(std::string_view ip);
  std::optional<std::string> UserNameIfExists(std::string_view ip);
  std::string UserGetTimezone(std::string_view ip);
  std::vector<std::string> UserNamesGet(const std::vector<std::string>& ips);
  [[nodiscard]] bool MessageAdd(std::string_view ip, std::string_view content);
  std::vector<Message> MessagesGet();
  void MessagesForEach(const std::function<void(const MessageView&)>& visit);
  void MessagesForEachForViewer(
      std::string_view viewer_ip,
      const std::function<void(const ViewerState&)>& viewer,
      const std::function<void(const MessageView&)>& visit);
  std::int64_t MessagesCount();
  [[nodiscard]] DeleteResult MessageDeleteIfOwner(std::string_view id,
                                                  std::string_view ip);
  void DeleteOldMessages(std::int64_t minutes);
  std::optional<std::int64_t> ChangeCount();
  std::optional<ViewerState> ReadViewer(std::string_view viewer_ip);

  // Runs `body` with a session inside one transaction that holds the
  // store's advisory lock (pg_advisory_xact_lock), so that the sections of
  // every server on the database run one at a time: a test and the write
  // that depends on it (a name's uniqueness and the registration) form one
  // unit. Statements outside sections do not wait for the lock.
  //
  // Returns true when the transaction committed. When the lock is not had
  // within the pool's wait, or any statement of the body failed (printed
  // by its operation), or the commit failed, nothing of the body is kept,
  // the failure is printed (the body's own only once) and false is
  // returned: the caller treats the section's writes as failed. `body`
  // must not use this PgDatabase (the section holds a connection) and must
  // not wait for anything another section could hold. An exception from
  // `body` rolls the transaction back and passes to the caller.
  //
  // Lock order: a caller's own locks may be held around a section; the
  // advisory lock is held only for the body, which takes no lock of the
  // caller's.
  bool RunAtomically(const std::function<void(PgSession&)>& body);

  // The pool, for other users of the same database (presence).
  PgConnectionPool& Pool() { return pool_; }

  // Closes every idle connection; later statements open new ones.
  void Close();

 private:
  void createTables(std::string_view sql);
  // Reads the rows of a listing statement, on a connection given back
  // before the rows are visited; nullopt on failure (printed).
  std::optional<PgResult> fetch(const PgStatement& statement,
                                std::initializer_list<PgParam> params);

  PgConnectionPool pool_;
};

}  // namespace parley

#endif  // PARLEY_STORE_PG_DATABASE_H_
