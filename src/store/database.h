// Database: the chat store of users and messages in one SQLite file.
#ifndef PARLEY_STORE_DATABASE_H_
#define PARLEY_STORE_DATABASE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection_pool.h"
#include "store/file_watch.h"
#include "store/kept_reads.h"
#include "store/message.h"
#include "store/read_write_gate.h"
#include "store/shared_read.h"
#include "store/statement.h"
#include "store/status.h"
#include "store/store.h"
#include "store/store_state.h"
#include "store/user_rows.h"
#include "store/write_queue.h"

namespace parley {

// Database is the chat store in one SQLite file: one operation per SQL
// statement, over a pool of SQLite connections to the file. Owned by Server
// (as its Store) when the configuration names no PostgreSQL database.
//
// Thread-safe: any operation may run from any request thread at once.
// Every write goes through queue_ (write_queue.h), one group at a time, so
// that concurrent writers wait in the process instead of in SQLite's busy
// handler; posts queued together share one transaction. The group being
// written holds gate_ (read_write_gate.h); the single-row reads and the
// count take a share of it, waiting up to kReadWait for the write in
// progress and then reading beside it, so that they rarely meet a write's
// lock inside SQLite.
//
// Every write has a deadline, by default its arrival plus the lock wait
// (LockWait, store/timing.h), the connections' busy time-out: the
// time it spends in the queue and in SQLite's busy handler together never
// runs past it, so under a lock held by another process each write fails
// after the busy time-out as it would alone, however many wait with it. A
// write whose deadline passes in the queue fails with "database is
// locked", SQLite's text for a lock held elsewhere.
//
// Every operation but MessageDeleteIfOwner and the table creations prints
// SQLite's error text as one line on standard output when its statement
// fails, and returns its empty result ("", false, {}). Writes return whether
// they succeeded. An exception thrown inside an operation (an allocation
// failure) leaves the queue as it was without the caller's write, and
// passes to the caller.
//
// What the requests read of users is read per address and kept in the
// pool's UserRowCache (user_rows.h), which every write records itself in:
// a write costs the reads after it the rows it changed, not a read of
// every user's row.
//
// The order its locks are taken in is in src/README.md (Locks).
class Database : public Store {
 public:
  // How long a short read waits for a write of this process to finish
  // before it reads beside it. A write of ours takes that long only on
  // another process's lock, or on a disk that flushes very slowly.
  static constexpr std::chrono::milliseconds kReadWait{250};
  // How many shared read transactions of each kind (UserRowsGet,
  // MessagesCount, the state) run at once: as many as the pool keeps idle
  // connections.
  static constexpr int kSharedReads = KeptReads::kSharedReads;

  // Does not touch the file: the first statement opens it (creating it when
  // absent).
  explicit Database(std::string path);
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The Store operations, with what this store adds to their contracts.
  // Each write takes its deadline last (see the class comment).

  void DbCreateTableMessages(Clock::time_point deadline = WriteDeadline())
      override EXCLUDES(gate_);
  void DbCreateTableUsers(Clock::time_point deadline = WriteDeadline())
      override EXCLUDES(gate_);

  // The address is bound to the second placeholder.
  [[nodiscard]] bool UserAdd(std::string_view ip, std::string_view username,
                             Clock::time_point deadline = WriteDeadline())
      override EXCLUDES(gate_);
  [[nodiscard]] bool UserNameChange(
      std::string_view ip, std::string_view username,
      Clock::time_point deadline = WriteDeadline()) override EXCLUDES(gate_);
  [[nodiscard]] bool UserTimezoneSet(
      std::string_view ip, std::string_view timezone,
      Clock::time_point deadline = WriteDeadline()) override EXCLUDES(gate_);
  bool UserExists(std::string_view ip) override EXCLUDES(gate_);
  bool UserNameExists(std::string_view username) override EXCLUDES(gate_);
  std::optional<std::string> UserNameGet(std::string_view ip) override
      EXCLUDES(gate_);
  // In a share of the gate: the kept names, and those of the addresses
  // not kept in one statement.
  std::optional<std::vector<std::string>> UserNamesGetIfChanged(
      const std::vector<std::string>& ips, StoreState* state) override
      EXCLUDES(gate_);
  std::vector<std::string> UserNamesGet(const std::vector<std::string>& ips)
      override EXCLUDES(gate_);

  // While another write is written, the message waits to be written with
  // the others that arrive meanwhile (write_queue.h).
  [[nodiscard]] bool MessageAdd(std::string_view ip, std::string_view content,
                                Clock::time_point deadline = WriteDeadline())
      override EXCLUDES(gate_);
  // One row of messages LEFT JOIN users per entry, visited without building
  // the list or copying the row (the Message passed reads SQLite's
  // buffers). The zone is read on the listing's own connection (a read on
  // another connection while the listing holds its read lock could wait on
  // a queued writer that waits on the listing); with no messages it is not
  // read. Takes no share: at 100k messages it would hold every post back for
  // as long.
  void MessagesGet(std::string_view viewer_ip,
                   const std::function<void(const std::string& zone)>& zone,
                   const std::function<void(const Message&)>& visit) override;
  // The state comes from a read transaction shared with the callers that
  // ask at once (at most kSharedReads run at once, each in a share of the
  // gate), and the viewer's zone from what is kept of its row
  // (UserRowCache): a caller whose begin returns false reads nothing of
  // its own. A caller whose listing is wanted, or whose zone is not kept,
  // reads in a transaction of its own (the state and zone in a share of
  // the gate, the listing without it, as MessagesGet); a listing that finds
  // another state than the shared read's is not that state's (false).
  //
  // Failures: one that keeps the shared read from starting is the
  // listing's first failure (begin is then not called): the caller waits
  // for the file's lock once, and a listing that cannot begin within the
  // busy time-out fails then. A failure to read the zone makes the zone ""
  // and the state unknown, and is printed after the first message, when a
  // listing finds one.
  bool MessagesGetWithState(
      std::string_view viewer_ip,
      const std::function<bool(const std::string& zone,
                               const StoreState& state)>& begin,
      const std::function<void(const Message&)>& visit) override
      EXCLUDES(gate_);
  // One read transaction on a connection of the pool, as
  // MessagesGetWithState's; takes no share. Defined in message_window.cpp.
  bool MessagesWindowGet(
      std::optional<std::string_view> viewer_ip, const WindowQuery& query,
      const std::function<bool(const WindowHead&)>& head,
      const std::function<void(const Message&)>& visit,
      WindowTotals* totals = nullptr) override;
  // Every user row. At most kSharedReads shared transactions run at once,
  // each in a share of the gate. The rows are read anew only when the
  // state has changed since they were last read.
  UserRowsRead UserRowsGet(bool report = true) override EXCLUDES(gate_);
  // A read transaction of its own, with the user rows read in it (or kept
  // for its state), in a share of the gate.
  bool Readable() override EXCLUDES(gate_);
  std::uint64_t UserWrites() const override { return kept_.UserWrites(); }
  // Counted by SQLite in a transaction shared by the callers that ask at
  // once, in a share of the gate. The count is kept with the state it was
  // counted in, and a count in the same state is not counted again; while
  // no address is known to hold several user rows (UserRowCache) the
  // messages alone are counted.
  std::int64_t MessagesCount() override EXCLUDES(gate_);
  std::optional<bool> AnyMessageFrom(std::string_view ip,
                                     std::int64_t up_to_id) override
      EXCLUDES(gate_);
  [[nodiscard]] DeleteResult MessageDeleteIfOwner(
      std::string_view id, std::string_view ip,
      Clock::time_point deadline = WriteDeadline()) override EXCLUDES(gate_);
  void DeleteOldMessages(std::int64_t minutes,
                         Clock::time_point deadline = WriteDeadline()) override
      EXCLUDES(gate_);

  // Runs `body` on this store and returns true: the caller's mu makes the
  // sequence atomic, since no other process writes the file.
  [[nodiscard]] bool RunAtomically(
      const std::function<void(StoreSection&)>& body) override;

  void Close() override;

  // Locks "<path>.lock" (ConnectionPool::Claim) for as long as the store
  // lives; false, with one line printed, when another process holds it.
  bool Claim() override { return pool_.Claim(); }
  std::int64_t ConnectionsInUse() const override { return pool_.InUse(); }

  // How many messages were written in transactions shared with others (for
  // tests).
  std::int64_t TEST_BatchedMessageCount();
  // Called inside the gate before each write statement (for tests,
  // which make it throw). Set before the writes it is to see.
  void TEST_SetBeforeWrite(BeforeWrite hook);
  // Replaces the busy time-out of the connections (for tests, which cannot
  // wait 5 s), closing the idle ones. Writes keep their own deadlines.
  void TEST_SetBusyTimeout(int ms);
  // How many user rows, and how many bytes of their names and zone names,
  // the store's reads have fetched so far (for tests).
  std::uint64_t TEST_UserRowsRead() const { return rows_read_.load(); }
  std::uint64_t TEST_UserBytesRead() const { return bytes_read_.load(); }
  // Whether the file's writes are watched (FileWatch), for tests.
  bool TEST_Watching() { return watch_.TEST_Usable(); }
  void SetKeptRowBytes(std::size_t bytes) override {
    pool_.Rows().SetCapacity(bytes);
  }

 private:
  // Runs one write statement through the queue, until `deadline` at most
  // (see the class comment); a batchable one (a message insert) may share
  // a transaction. Sets *changes (if given) on success.
  // The write is recorded as one that may change `what` (UserRowCache).
  Status runWrite(std::string_view sql,
                  std::initializer_list<std::string_view> values,
                  std::int64_t* changes, Clock::time_point deadline,
                  UserRowCache::Changes what, std::string_view ip = {},
                  bool batchable = false) EXCLUDES(gate_);
  // runWrite that prints the failure; returns whether there was none.
  bool writeReported(std::string_view sql,
                     std::initializer_list<std::string_view> values,
                     Clock::time_point deadline, UserRowCache::Changes what,
                     std::string_view ip = {}) EXCLUDES(gate_);
  // MessagesWindowGet's read, run in the gate.
  bool windowRead(std::optional<std::string_view> viewer_ip,
                  const WindowQuery& query,
                  const std::function<bool(const WindowHead&)>& head,
                  const std::function<void(const Message&)>& visit,
                  WindowTotals* totals);
  // Runs `read` with a share of the gate when one comes within kReadWait,
  // without it otherwise.
  template <typename Read>
  auto readInGate(Read read) EXCLUDES(gate_);
  // The zone name of the address's lowest-id row ("" when none or NULL), read
  // on the connection of `listing`; a failure is printed and yields "".
  std::string UserGetTimezone(ConnectionPool::Handle& listing,
                              std::string_view ip);
  // UserGetTimezone's read without printing: false with *failure set when
  // it fails.
  bool readTimezone(ConnectionPool::Handle& listing, std::string_view ip,
                    std::string* zone_name, std::string* failure);
  // The entry of `ip` (UserRowCache) in the read transaction open on `h`
  // in `state`, with its zone name: the kept one, or read on `h` (the
  // zone alone by the row's id when the rest is kept) and kept, when
  // `usable` (what UserRowCache::Advance said for `state`). False with
  // *failure set when a read fails.
  bool userEntry(ConnectionPool::Handle& h, const StoreState& state,
                 bool usable, const std::string& ip,
                 UserRowCache::Entry* entry, std::string* failure);
  // Reads every user row, in a share of the gate.
  UserRowsRead readUserRows() EXCLUDES(gate_);
  // What one shared read transaction of MessagesGetWithState found: the
  // state (with the kept user rows brought to it), or the failure.
  struct StateRead {
    bool ok = false;
    StoreState state;
    std::string failure;
  };
  // Reads the state, in a share of the gate.
  StateRead readState() EXCLUDES(gate_);
  // Counts, in a share of the gate.
  KeptReads::CountRead readCount() EXCLUDES(gate_);
  // The user rows in the transaction open on `h` in `state`: the kept
  // ones when they belong to it, otherwise read on `h` and kept (one thread
  // reads them while the others that want them wait). Null on a failure,
  // with its text in *failure.
  std::shared_ptr<const UserRows> userRowsIn(ConnectionPool::Handle& h,
                                             const StoreState& state,
                                             std::string* failure);

  ConnectionPool pool_;
  ReadWriteGate gate_;
  // Set by tests before the writes it is to see.
  BeforeWrite before_write_;
  // Borrows gate_; its writer, pool_ and before_write_.
  WriteQueue queue_;

  // The user rows and the count last read and their shared reads, and the
  // writes of user rows.
  KeptReads kept_;
  // Whether the file has been written since the state last read: the
  // reads that find it unwritten serve what is kept without a transaction.
  FileWatch watch_;
  // The shared read of the state (its locks are leaves).
  SharedRead<StateRead> state_reads_{kSharedReads};
  // What has been read from users: rows and the bytes of their names and
  // zone names (for tests).
  std::atomic<std::uint64_t> rows_read_{0};
  std::atomic<std::uint64_t> bytes_read_{0};
};

template <typename Read>
auto Database::readInGate(Read read) {
  if (gate_.LockSharedWithin(kReadWait)) {
    const ReadWriteGate::HeldShared held(&gate_);
    return read();
  }
  return read();
}

}  // namespace parley

#endif  // PARLEY_STORE_DATABASE_H_
