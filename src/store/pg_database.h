// PgDatabase: the chat store of users and messages in one PostgreSQL
// database, shared by any number of servers; PgSession: its operations on
// one connection.
#ifndef PARLEY_STORE_PG_DATABASE_H_
#define PARLEY_STORE_PG_DATABASE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/kept_reads.h"
#include "store/message.h"
#include "store/pg_connection_pool.h"
#include "store/store.h"
#include "util/mutex.h"

namespace parley {

// The store's operations, each one statement, on one connection: either
// autocommit (each statement its own transaction, as PgDatabase runs them)
// or inside the transaction of an atomic section (PgDatabase::RunAtomically).
// Their meaning is that of Store's (store.h), on PostgreSQL:
//  - message ids come from an identity column: they increase and are never
//    reused (handed out at the insert, so posts that commit at the same time
//    may commit in the other order: see PgDatabase);
//  - created_at is the database server's time of the insert, to the second;
//  - names compare byte for byte, and so does the UNIQUE test of names
//    (texts are bytea).
//
// Failures: every operation but MessageDeleteIfOwner prints the server's (or
// libpq's) error text as one line on standard output when its statement
// fails and returns its empty result ("", false, 0, {}, nullopt); writes
// return whether they succeeded. MessageDeleteIfOwner prints nothing and
// returns the failure. Inside a section, a statement after a failed one
// fails too (the server refuses it until the transaction ends).
//
// Every write that changes a row also raises the change count in the same
// transaction (see pg_statements.h). A cache validated by it reads the count
// in the same statement as the data (MessagesGetForViewer) or before the
// data (ReadViewer, ChangeCount), never after.
//
// The deadlines of the writes are not used: each statement waits up to the
// connection's lock_timeout for a row lock held by another transaction.
//
// Not thread-safe: a session is used by one thread at a time. It borrows
// its connection for as long as it lives.
class PgSession : public StoreSection {
 public:
  using DeleteResult = Store::DeleteResult;
  // What a page for one viewer depends on besides the messages.
  struct ViewerState {
    std::string zone;          // as the listing's zone is read
    std::int64_t version = 0;  // the change count
  };

  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // StoreSection's operations.
  bool UserExists(std::string_view ip) override;
  bool UserNameExists(std::string_view username) override;
  std::optional<std::string> UserNameGet(std::string_view ip) override;
  // The address is bound to the second placeholder.
  [[nodiscard]] bool UserAdd(
      std::string_view ip, std::string_view username,
      Clock::time_point deadline = WriteDeadline()) override;
  [[nodiscard]] bool UserNameChange(
      std::string_view ip, std::string_view username,
      Clock::time_point deadline = WriteDeadline()) override;
  [[nodiscard]] bool UserTimezoneSet(
      std::string_view ip, std::string_view timezone,
      Clock::time_point deadline = WriteDeadline()) override;

  // The zone name of the address's lowest-id row; "" when none or NULL.
  std::string UserGetTimezone(std::string_view ip);
  // As Store's.
  std::vector<std::string> UserNamesGet(const std::vector<std::string>& ips);
  [[nodiscard]] bool MessageAdd(std::string_view ip, std::string_view content);
  // Store::MessagesGet, with the change count: the listing, the viewer's
  // zone and the count are read in one statement (one snapshot), and
  // `viewer` is given the zone and the count once, before the first entry,
  // also when there is none. On failure (printed) neither is called.
  void MessagesGetForViewer(
      std::string_view viewer_ip,
      const std::function<void(const ViewerState&)>& viewer,
      const std::function<void(const Message&)>& visit);
  std::int64_t MessagesCount();
  // The id text is read in C++ by SQLite's rules (MessageIdOfText) and
  // bound as a number, or as NULL when it names none (no row matches).
  [[nodiscard]] DeleteResult MessageDeleteIfOwner(std::string_view id,
                                                  std::string_view ip);
  // The cut-off is by the database server's clock. Ages beyond the 32 bits
  // the server takes are cut to them (a cut-off some 4,000 years ago).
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
  // Borrows `handle` for its lifetime. With `broken` set, every statement
  // fails with that text without being sent (the section could not begin).
  explicit PgSession(PgConnectionPool::Handle* handle,
                     std::optional<std::string> broken = std::nullopt)
      : handle_(handle), broken_(std::move(broken)) {}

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
  // Prints a failure of this session's.
  void report(const std::string& failure);

  PgConnectionPool::Handle* const handle_;
  const std::optional<std::string> broken_;
  bool failed_ = false;
  bool reported_ = false;  // a failure was printed
};

// PgDatabase is the chat store on PostgreSQL: the operations of PgSession,
// each on a connection of its pool, plus the table creations and the atomic
// sections. Owned by the server (as its Store) when the configuration names
// a database URL; any number of servers may share the database.
//
// Thread-safe: any operation may run from any thread at once, each on a
// connection of its own; the store takes no lock of its own but the pool's
// leaf lock. A statement that waits for a lock held elsewhere (a row another
// transaction writes, the atomic sections' lock) fails after the pool's
// wait, the lock wait (store/timing.h) by default, with "canceling statement
// due to lock timeout".
// The listings read their rows whole before visiting them and give the
// connection back first, so a visit holds no connection.
//
// Ids under concurrency: the identity column hands an id out when the
// insert runs, not when it commits, so two posts that commit at the same
// moment (on two connections or two servers) may become visible in the
// other order: a listing may show id 5 a moment before id 4 appears. Ids
// still increase and are never reused, and every listing is in id order.
//
// Locks: an atomic section holds the database's advisory lock, in the
// order of src/README.md ("Locks"). A section's body takes no lock of the
// process, so a section never waits for a server's mu: each server takes
// its mu before a section, and a section's holder waits for nothing but
// the database.
class PgDatabase : public Store {
 public:
  using ViewerState = PgSession::ViewerState;

  // Connects to nothing yet: the first statement does. `conninfo` is a
  // libpq connection string or URI.
  explicit PgDatabase(std::string conninfo,
                      PgConnectionPool::Options options = {});
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  // The Store operations (see store.h and PgSession). The table creations
  // also make the change count's table and keep the schema's version (a
  // newer one ends the process: store/schema_version.h); they are safe when
  // several servers start at once.
  void DbCreateTableMessages(
      Clock::time_point deadline = WriteDeadline()) override;
  void DbCreateTableUsers(Clock::time_point deadline = WriteDeadline()) override;
  bool UserExists(std::string_view ip) override;
  bool UserNameExists(std::string_view username) override;
  std::optional<std::string> UserNameGet(std::string_view ip) override;
  [[nodiscard]] bool UserAdd(
      std::string_view ip, std::string_view username,
      Clock::time_point deadline = WriteDeadline()) override;
  [[nodiscard]] bool UserNameChange(
      std::string_view ip, std::string_view username,
      Clock::time_point deadline = WriteDeadline()) override;
  [[nodiscard]] bool UserTimezoneSet(
      std::string_view ip, std::string_view timezone,
      Clock::time_point deadline = WriteDeadline()) override;
  std::vector<std::string> UserNamesGet(
      const std::vector<std::string>& ips) override;
  [[nodiscard]] bool MessageAdd(
      std::string_view ip, std::string_view content,
      Clock::time_point deadline = WriteDeadline()) override;
  // Always passes the zone, also with no messages.
  void MessagesGet(std::string_view viewer_ip,
                   const std::function<void(const std::string& zone)>& zone,
                   const std::function<void(const Message&)>& visit) override;
  // The state is the change count (pg_statements.h): first the one of the
  // user rows read shared with the callers that ask at once (UserRowsGet),
  // with the viewer's zone from them, so that a caller whose begin returns
  // false reads no listing; the listing's statement reads it again, and a
  // listing of another change count is not that state's (false). When the
  // user rows cannot be read, the state and zone come from the listing's
  // statement alone. It is known whenever the listing was read; begin is
  // also called with no messages.
  bool MessagesGetWithState(
      std::string_view viewer_ip,
      const std::function<bool(const std::string& zone,
                                const StoreState& state)>& begin,
      const std::function<void(const Message&)>& visit) override;
  // One statement reads the change count, the viewer's zone, the totals
  // and the window (one snapshot); head is called whenever it was read.
  bool MessagesWindowGet(
      std::optional<std::string_view> viewer_ip, const WindowQuery& query,
      const std::function<bool(const WindowHead&)>& head,
      const std::function<void(const Message&)>& visit,
      WindowTotals* totals = nullptr) override;
  // One statement reads the change count and, when it differs from that of
  // the rows kept from the last read, the rows; at most KeptReads::kSharedReads such
  // reads run at once. Counts only this object's writes.
  UserRowsRead UserRowsGet(bool report = true) override;
  std::uint64_t UserWrites() const override { return kept_.UserWrites(); }
  // Counted in one statement with the change count, in a read shared as
  // UserRowsGet's; the count is kept with the change count it was read
  // with, and while that has not moved the statement does not count again.
  std::int64_t MessagesCount() override;
  std::optional<bool> AnyMessageFrom(std::string_view ip,
                                     std::int64_t up_to_id) override;
  [[nodiscard]] DeleteResult MessageDeleteIfOwner(
      std::string_view id, std::string_view ip,
      Clock::time_point deadline = WriteDeadline()) override;
  void DeleteOldMessages(std::int64_t minutes,
                         Clock::time_point deadline = WriteDeadline()) override;

  // As PgSession's.
  std::string UserGetTimezone(std::string_view ip);
  void MessagesGetForViewer(
      std::string_view viewer_ip,
      const std::function<void(const ViewerState&)>& viewer,
      const std::function<void(const Message&)>& visit);
  std::optional<std::int64_t> ChangeCount();
  std::optional<ViewerState> ReadViewer(std::string_view viewer_ip);

  // Runs `body` with a session inside one transaction that holds the
  // store's advisory lock (pg_advisory_xact_lock), so that the sections of
  // every server on the database run one at a time. Statements outside
  // sections do not wait for the lock.
  //
  // Returns true when the transaction committed. When no connection could
  // be had, or the lock is not had within the pool's wait, the body still
  // runs, on a session whose every statement fails with that text (so each
  // of its operations prints it and yields its empty result, as on a
  // store that cannot be reached), and false is returned. When a statement
  // of the body failed, or the commit failed, nothing of the body is kept,
  // the failure is printed (the body's own by its operation) and false is
  // returned. An exception from `body` rolls the transaction back and
  // passes to the caller.
  [[nodiscard]] bool RunAtomically(
      const std::function<void(StoreSection&)>& body) override;

  // The pool, for other users of the same database (presence).
  PgConnectionPool& Pool() { return pool_; }
  std::unique_ptr<PgPresence> NewSharedPresence() override;
  std::int64_t ConnectionsInUse() const override { return pool_.InUse(); }

  void Close() override;

  // The identity of this store in a StoreState: PostgreSQL's change count
  // only grows while the database lives.
  static constexpr std::uint64_t kStateSource = 0x7067;

 private:
  UserRowsRead readUserRows();
  KeptReads::CountRead readCount();
  void createTables(std::string_view sql);
  // The schema's version (store/schema_version.h); nullopt when it cannot
  // be read.
  std::optional<std::int64_t> readSchemaVersion();
  // Reads the rows of a listing statement, on a connection given back
  // before the rows are visited; nullopt on failure (printed).
  // Runs `op` with a session on a connection of its own, given back when
  // it returns; returns what `op` returns.
  template <typename Op>
  auto onSession(Op op);
  // onSession for a write of user rows, counted in kept_ once it
  // has ended.
  template <typename Op>
  bool userWrite(Op op);
  std::optional<PgResult> fetch(const PgStatement& statement,
                                std::initializer_list<PgParam> params);

  PgConnectionPool pool_;

  // The user rows and the count last read (states of the change count) and
  // their shared reads, and the writes of user rows and atomic sections.
  KeptReads kept_;
};

}  // namespace parley

#endif  // PARLEY_STORE_PG_DATABASE_H_
