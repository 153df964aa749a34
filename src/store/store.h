// Store: the chat store as the server uses it, whatever keeps the data: one
// SQLite file (Database) or one PostgreSQL database that several servers
// share (PgDatabase). StoreSection: the operations a test-then-write
// sequence runs inside Store::RunAtomically.
#ifndef PARLEY_STORE_STORE_H_
#define PARLEY_STORE_STORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/message.h"
#include "store/status.h"
#include "store/store_state.h"
#include "store/timing.h"
#include "store/user_rows.h"
#include "util/output.h"

namespace parley {

class PgPresence;

// The operations on user rows that the endpoints' test-then-write sequences
// run (registration and renaming with the uniqueness test, the time zone
// change). Texts pass byte for byte; names compare byte for byte.
//
// Results on failure: every operation prints the store's failure text as
// one line on standard output and yields its empty result (false, nullopt);
// a write yields whether it succeeded. A write that fails changes nothing.
class StoreSection {
 public:
  using Clock = std::chrono::steady_clock;
  // The deadline of a write that arrives now, having waited `waited`
  // already elsewhere for its chance to write (a caller's own lock, held by
  // another caller's write): the lock wait (LockWait, store/timing.h) from
  // now. Only the SQLite store counts it down; on PostgreSQL each statement
  // waits up to the lock wait for a row lock.
  static Clock::time_point WriteDeadline(Clock::duration waited = {}) {
    return Clock::now() + LockWait() - waited;
  }

  virtual ~StoreSection() = default;

  // Whether the address has a user row.
  virtual bool UserExists(std::string_view ip) = 0;
  // Whether any user row holds exactly this name.
  virtual bool UserNameExists(std::string_view username) = 0;
  // Whether the address has a user row, and its name, from one statement
  // (so from one snapshot, consistent without a lock): the name of the
  // address's lowest-id row ("" when NULL), or nullopt when the address has
  // no row. It answers two questions ("registered?" and "under which
  // name?"), so a failure is printed once for each and yields nullopt.
  virtual std::optional<std::string> UserNameGet(std::string_view ip) = 0;

  // Adds a user row with the default zone "America/New_York". A name that
  // another row holds fails (the UNIQUE constraint) and adds nothing.
  [[nodiscard]] virtual bool UserAdd(
      std::string_view ip, std::string_view username,
      Clock::time_point deadline = WriteDeadline()) = 0;
  // Renames every row of the address; no row is no change and no failure.
  [[nodiscard]] virtual bool UserNameChange(
      std::string_view ip, std::string_view username,
      Clock::time_point deadline = WriteDeadline()) = 0;
  // Sets the zone name of every row of the address; no row is no change.
  [[nodiscard]] virtual bool UserTimezoneSet(
      std::string_view ip, std::string_view timezone,
      Clock::time_point deadline = WriteDeadline()) = 0;
};

// Store is every operation of the chat store that the server calls. Owned
// by the Server (its field Database).
//
// Thread-safe: any operation may run from any request thread at once.
// Failures: as StoreSection's; MessageDeleteIfOwner alone prints nothing
// and returns its failure, and the table creations discard theirs.
//
// Meaning, the same on every store:
//  - message ids increase and are never reused;
//  - a message's creation time is that of its insert to the whole second,
//    listed in UTC as "YYYY-MM-DD HH:MM:SS";
//  - the listing has one entry per message and user row of its address, in
//    ascending message id (a message whose address has two user rows is
//    listed twice; one whose address has none once, with an empty name),
//    each filled in column order up to the first NULL (message.h);
//  - a single-row read yields the address's lowest-id row.
//
// Atomicity: every operation is one statement, atomic by itself. A test and
// the write that depends on it (is the name free? then register it) are
// made one unit by running them through RunAtomically, while the caller
// holds its own lock (the server's mu). See RunAtomically for what each
// store adds to that lock.
//
// Overrides repeat the default arguments declared here.
class Store : public StoreSection {
 public:
  struct DeleteResult {
    std::int64_t deleted = 0;
    Status status;  // the store's failure, if any; deleted is then 0
  };

  // Create the tables when absent; failures are discarded unprinted.
  virtual void DbCreateTableMessages(
      Clock::time_point deadline = WriteDeadline()) = 0;
  virtual void DbCreateTableUsers(
      Clock::time_point deadline = WriteDeadline()) = 0;

  // For each address, the name UserNameGet would yield ("" for none), all
  // read in one snapshot (in one statement, but for the names a store
  // keeps). On failure every element is "".
  virtual std::vector<std::string> UserNamesGet(
      const std::vector<std::string>& ips) = 0;
  // UserNamesGet, unless nothing of the store has changed since the read
  // that set *state: then nullopt, the names being those of that read for
  // the same addresses. Otherwise the names, with *state set to the state
  // they were read in (unknown after a failure, or on a store that cannot
  // tell, which always reads).
  virtual std::optional<std::vector<std::string>> UserNamesGetIfChanged(
      const std::vector<std::string>& ips, StoreState* state) {
    *state = StoreState();
    return UserNamesGet(ips);
  }

  // Adds a message row; the store gives it its id and creation time.
  [[nodiscard]] virtual bool MessageAdd(
      std::string_view ip, std::string_view content,
      Clock::time_point deadline = WriteDeadline()) = 0;
  // The listing for the viewer at `viewer_ip`, each entry passed to `visit`
  // in order (the Message passed borrows the store's buffers and is valid
  // only during its visit). Before the first entry, `zone` is passed the
  // viewer's zone name, as the lowest-id row of the address holds it (""
  // for none or NULL), read in the same snapshot as the listing; with no
  // entries it may or may not be called. A failure of the listing is
  // printed and visits nothing; one after the first entry (SQLite only)
  // stops the listing unprinted after the entries read.
  virtual void MessagesGet(
      std::string_view viewer_ip,
      const std::function<void(const std::string& zone)>& zone,
      const std::function<void(const Message&)>& visit) = 0;
  // The listing for the viewer at `viewer_ip` as a cache of pages wants it:
  // first the viewer's zone name (as MessagesGet reads it) and the state
  // (store_state.h) that it was read in, passed to `begin`; then, only when
  // begin returns true, the entries, passed to `visit` as MessagesGet
  // passes them. The state and zone may come from a read shared with the
  // callers that ask at once, so that a caller whose begin returns false
  // costs little; the listing is then read on its own. Returns whether
  // begin saw a known state and the listing it asked for read every entry
  // of that same state without a failure: only then does what was listed
  // belong to that state (a listing found in a later state is visited all
  // the same, and false returned). Prints what MessagesGet prints for the
  // same listing; a read that fails before begin is the listing's failure,
  // so a caller waits for the store's locks once.
  virtual bool MessagesGetWithState(
      std::string_view viewer_ip,
      const std::function<bool(const std::string& zone,
                               const StoreState& state)>& begin,
      const std::function<void(const Message&)>& visit) = 0;

  // A bounded window of the listing (MessagesWindowGet): the messages with
  // an id above `above` and below `below`, at most `limit` of them, the
  // newest or the oldest of that range.
  struct WindowQuery {
    std::int64_t above = 0;
    std::int64_t below = INT64_MAX;
    std::int64_t limit = 1;  // REQUIRES: > 0
    bool newest = true;
    // Whether a failure is printed (otherwise it is only returned as false).
    bool report = true;
    // With totals: also every message id up to `above`, in the same
    // transaction (WindowTotals::ids).
    bool ids = false;
  };
  // What a window's read transaction found before its entries.
  struct WindowHead {
    std::string zone;  // the viewer's, as MessagesGet reads it ("" for none)
    StoreState state;  // as MessagesGetWithState's
  };
  // The whole table in the same transaction.
  struct WindowTotals {
    std::int64_t count = 0;   // messages
    std::int64_t max_id = 0;  // the largest message id, 0 for none
    // A digest of every user row (id, address, name, zone): it differs
    // whenever any of them differs (but for a collision).
    std::uint64_t users = 0;
    // When asked for (WindowQuery::ids) and read: the ids up to `above`,
    // ascending.
    bool ids_read = false;
    std::vector<std::int64_t> ids;
  };
  // The window `query` of the listing as `viewer_ip` (when given) would see
  // it, in one read transaction: first `head`; then, when head returns
  // true, the totals into *totals (when not null) and the window's entries,
  // passed to `visit` as MessagesGet passes them: in ascending message id,
  // each message once per user row of its address, in the order the
  // listing gives them (once, with an empty name, when it has none), filled
  // up to the first NULL. Returns whether everything asked for was read; a
  // failure is printed when query.report.
  virtual bool MessagesWindowGet(
      std::optional<std::string_view> viewer_ip, const WindowQuery& query,
      const std::function<bool(const WindowHead&)>& head,
      const std::function<void(const Message&)>& visit,
      WindowTotals* totals = nullptr) = 0;

  // What UserRowsGet read: the user rows (user_rows.h), with the state of
  // the read transaction that found them, and how many of this process's
  // writes of user rows (UserWrites) had ended when it began.
  struct UserRowsRead {
    std::shared_ptr<const UserRows> rows;  // null on a failure
    std::uint64_t writes = 0;
    std::string failure;  // the store's text when rows is null
  };
  // The user rows as a read transaction that begins after the call finds
  // them: callers that ask while reads are under way share the next one,
  // so that any number of requests at once cost a few transactions (and
  // none while a store knows its database unwritten since the last). While the
  // state has not changed since the rows were last read, the same object
  // comes back. A failure is printed once when `report`, and returned in
  // any case.
  virtual UserRowsRead UserRowsGet(bool report = true) = 0;
  // Whether the database can be read now, by a read of it rather than of
  // what is kept (the readiness check).
  virtual bool Readable() { return UserRowsGet(false).rows != nullptr; }
  // Prints a failure that UserRowsGet(false) returned, as UserRowsGet
  // would have.
  static void ReportFailure(const std::string& failure) {
    PrintFailure(failure);
  }
  // How many writes of user rows this process has ended through this
  // store, whether they changed anything or not (registrations, renames,
  // zone changes, atomic sections): a caller holding the lock under which
  // they are made can tell by it whether rows read earlier may be out of
  // date. Writes of other processes are not counted.
  virtual std::uint64_t UserWrites() const = 0;

  // The number of entries MessagesGet would list, counted by the store; 0
  // on failure.
  virtual std::int64_t MessagesCount() = 0;
  // Whether the address has a message with an id of at most `up_to_id`;
  // nullopt on failure (printed).
  virtual std::optional<bool> AnyMessageFrom(std::string_view ip,
                                             std::int64_t up_to_id) = 0;
  // Deletes message `id` if `ip` posted it. The id text names the message
  // as SQLite reads a text against an integer id ("12", "+12", " 12 " and
  // "12.0" name 12; a text that is no number names none). Prints nothing;
  // a failure is returned with deleted == 0.
  [[nodiscard]] virtual DeleteResult MessageDeleteIfOwner(
      std::string_view id, std::string_view ip,
      Clock::time_point deadline = WriteDeadline()) = 0;
  // Deletes the messages created more than `minutes` ago, keeping one
  // created exactly that long ago to the second; below 1 runs no
  // statement.
  virtual void DeleteOldMessages(
      std::int64_t minutes, Clock::time_point deadline = WriteDeadline()) = 0;

  // Runs `body`, a test-then-write sequence, as one unit with respect to
  // every other such unit on the same data. The caller holds its own lock
  // (the server's mu) around the call; that is all the SQLite store needs,
  // since one process alone writes its file: `body` runs on this store and
  // true is returned. The PostgreSQL store, which other servers share, runs
  // `body` inside one transaction that holds a lock of the database's own
  // (taken by every server's sections), and returns whether it committed:
  // false when the lock is not had within the lock wait, a statement of the
  // body failed or the commit failed (printed), and then nothing of the
  // body is kept. The body's own results (a test that failed, printed,
  // yields false as always) still say what it saw; the caller treats the
  // section's writes as failed when false is returned.
  //
  // REQUIRES: `body` takes no lock and calls only the section it is given,
  // never this store (the section holds one of its connections).
  [[nodiscard]] virtual bool RunAtomically(
      const std::function<void(StoreSection&)>& body) = 0;

  // Closes every idle connection; later statements open new ones.
  virtual void Close() = 0;

  // Called once before the store is first used: takes what keeps other
  // processes from using the same store when it is one that one server
  // alone may use. Returns false, having printed one line that names the
  // store, when another process holds it; the server then does not start.
  // A store that several servers share claims nothing.
  virtual bool Claim() { return true; }
  // The store's connections in use now (for metrics); -1 when it has no
  // pool.
  virtual std::int64_t ConnectionsInUse() const { return -1; }
  // The presence that the servers sharing this store share (pg_presence.h),
  // borrowing the store for its life; null for a store of one server.
  virtual std::unique_ptr<PgPresence> NewSharedPresence();
  // How many bytes of single user rows the store may keep between reads;
  // 0 keeps none, so that every read goes to the database (a reference for
  // tests). A store that keeps none ignores it.
  virtual void SetKeptRowBytes(std::size_t /*bytes*/) {}
};

}  // namespace parley

#endif  // PARLEY_STORE_STORE_H_
