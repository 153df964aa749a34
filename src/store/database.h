// Database: the chat store of users and messages in one SQLite file.
#ifndef PARLEY_STORE_DATABASE_H_
#define PARLEY_STORE_DATABASE_H_

#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/mutex.h"
#include "store/connection_pool.h"
#include "store/message.h"

namespace parley {

// The turn of the statements: one write at a time, or any number of short
// reads at once. A leaf lock, waited for with a limit by reads and writes
// alike. (Condition variables rather than a timed mutex, whose timed wait
// the thread sanitizer cannot follow.) Thread-safe.
//
// Reads go before writes: a writer waits while a read waits for the turn,
// and until kReadGap has passed since the last read of another thread,
// since reads of the server tend to come one after another (each under the
// server's lock) and a write's commit would stall the whole queue behind
// them; the writes that wait meanwhile then share one commit. A writer
// yields for at most kMaxYield in all; after that, reads that come wait
// for it. A lone client, whose read and write come from one thread, never
// waits. A read waits for a write only until `wait` has passed since that
// write took the turn: one that holds it longer is waiting for another
// process's lock, and reads need not wait for it.
class StatementTurn {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kReadGap{100};
  static constexpr std::chrono::milliseconds kMaxYield{2};

  // Takes the turn for a write if it comes before `deadline`; returns
  // whether it did. The caller then calls Unlock.
  bool LockUntil(Clock::time_point deadline);
  void Unlock();
  // Takes a share of the turn for a read if it comes within `wait` (or
  // once the write in progress has held the turn for `wait`); returns
  // whether it did. The caller then calls UnlockShared.
  bool LockSharedWithin(std::chrono::milliseconds wait);
  void UnlockShared();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool writing_ = false;           // guarded by mu_
  Clock::time_point write_began_;  // guarded by mu_; when writing_ was set
  int reading_ = 0;                // guarded by mu_; reads holding a share
  int reads_waiting_ = 0;          // guarded by mu_
  int writes_due_ = 0;             // guarded by mu_; done yielding, waiting
  // When the last read ended, and which thread ran it; and when the last
  // read of any other thread ended.
  Clock::time_point last_read_;   // guarded by mu_
  std::thread::id last_reader_;   // guarded by mu_
  Clock::time_point other_read_;  // guarded by mu_
};

// Database is the chat store: one operation per SQL statement, over a pool
// of SQLite connections to one file. Owned by Server.
//
// Thread-safe: any operation may run from any request thread at once. Writes
// are queued on write_mu_, a leaf lock held only while one write statement
// (or one batch of posted messages) runs, so concurrent writers wait in the
// process instead of failing in SQLite's busy handler. Messages posted while
// another batch is being written are written together in one transaction,
// each its own row and statement, so that they share one commit. The
// single-row reads and the count wait up to 250 ms for the write in
// progress before they run, so they rarely meet a write's lock inside
// SQLite either.
//
// Every write has a deadline, by default its arrival plus kBusyTimeout: the
// time it spends in the queue and in SQLite's busy handler together never
// runs past it, so under a lock held by another process each write fails
// after the busy time-out as it would alone, however many wait with it. A
// write whose deadline passes in the queue runs its statement once without
// waiting for the lock, outside the queue, and so fails with SQLite's own
// text unless the lock has just been released.
//
// Every operation but MessageDeleteIfOwner and the table creations prints
// SQLite's error text as one line on standard output when its statement
// fails, and returns its empty result ("", false, {}). Writes return whether
// they succeeded. An exception thrown inside an operation (an allocation
// failure) leaves the queue and the batch as they were without the
// caller's write, and passes to the caller.
class Database {
 public:
  struct DeleteResult {
    std::int64_t deleted = 0;
    std::optional<std::string> failure;  // SQLite's text; absent on success
  };
  using Clock = std::chrono::steady_clock;
  // How long a write may wait for the file's write lock, in the queue and
  // in SQLite's busy handler together: the connections' busy time-out.
  static constexpr std::chrono::milliseconds kBusyTimeout{kBusyTimeoutMs};

  // The deadline of a write that arrives now, having waited `waited`
  // already elsewhere for its chance to write (a caller's own lock, held by
  // another caller's write).
  static Clock::time_point WriteDeadline(Clock::duration waited = {}) {
    return Clock::now() + kBusyTimeout - waited;
  }

  // Does not touch the file: the first statement opens it (creating it when
  // absent).
  explicit Database(std::string path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Each write below takes its deadline last (see the class comment).

  // Create the tables when absent; failures are discarded unprinted.
  void DbCreateTableMessages(Clock::time_point deadline = WriteDeadline());
  void DbCreateTableUsers(Clock::time_point deadline = WriteDeadline());

  // Adds a user row with the default time zone. The address is bound to the
  // second placeholder.
  [[nodiscard]] bool UserAdd(std::string_view ip, std::string_view username,
                             Clock::time_point deadline = WriteDeadline());
  // Renames every row of the address; no row is no change and no failure.
  [[nodiscard]] bool UserNameChange(
      std::string_view ip, std::string_view username,
      Clock::time_point deadline = WriteDeadline());
  // Sets the zone name of every row of the address.
  [[nodiscard]] bool UserTimezoneSet(
      std::string_view ip, std::string_view timezone,
      Clock::time_point deadline = WriteDeadline());
  bool UserExists(std::string_view ip);
  bool UserNameExists(std::string_view username);
  // The name of the address's lowest-id row; "" when none or NULL.
  std::string UserNameGet(std::string_view ip);
  // What UserExists(ip) and UserNameGet(ip) would yield, from one
  // statement: the name of the address's lowest-id row ("" when NULL), or
  // nullopt when the address has no row. A failure is printed once for each
  // of the two operations, as they would, and yields nullopt.
  std::optional<std::string> UserNameIfExists(std::string_view ip);
  // The zone name of the address's lowest-id row; "" when none or NULL.
  std::string UserGetTimezone(std::string_view ip);
  // For each address, what UserNameGet would yield, in one statement. On
  // failure every element is "".
  std::vector<std::string> UserNamesGet(const std::vector<std::string>& ips);

  // Adds a message row. While another thread writes, the message waits to
  // be written with the others that arrive meanwhile: the waiting messages
  // are inserted one statement each in one transaction, in arrival order.
  // The transaction waits for the file's lock until the earliest deadline
  // among its messages; if it fails for want of the lock, the messages
  // whose deadline has passed fail with that text and the others wait for
  // the next batch. On any other failure it is rolled back and each message
  // is inserted on its own, as if it had come alone.
  [[nodiscard]] bool MessageAdd(std::string_view ip, std::string_view content,
                                Clock::time_point deadline = WriteDeadline());
  // The listing: one entry per row of messages LEFT JOIN users, ascending id.
  // A failure while fetching stops the listing unprinted and yields what was
  // read.
  std::vector<Message> MessagesGet();
  // Visits each listing row in order without building the list or copying
  // the row: the view passed reads SQLite's buffers of the row and is valid
  // only during its visit. Same failure rules as MessagesGet.
  void MessagesForEach(const std::function<void(const MessageView&)>& visit);
  // As MessagesForEach, and once, before the first message is visited,
  // passes `zone` what UserGetTimezone(viewer_ip) yields, read on the
  // listing's own connection (a read on another connection while the
  // listing holds its read lock could wait on a queued writer that waits on
  // the listing). With no messages the zone is not read.
  void MessagesForEachForViewer(
      std::string_view viewer_ip,
      const std::function<void(const std::string& zone)>& zone,
      const std::function<void(const MessageView&)>& visit);
  // The number of entries MessagesGet would yield, counted by SQLite. Takes
  // turns with the writes as the single-row reads do.
  std::int64_t MessagesCount();
  // Deletes message `id` if `ip` posted it. Prints nothing; a failure is
  // returned with deleted == 0.
  [[nodiscard]] DeleteResult MessageDeleteIfOwner(
      std::string_view id, std::string_view ip,
      Clock::time_point deadline = WriteDeadline());
  // Deletes messages older than `minutes`; below 1 runs no statement.
  void DeleteOldMessages(std::int64_t minutes,
                         Clock::time_point deadline = WriteDeadline());

  // Closes every idle connection; later statements open new ones.
  void Close();

  // How many messages were written in transactions shared with others (for
  // tests).
  std::int64_t TEST_BatchedMessageCount();
  // Called inside the write turn before each write statement (for tests,
  // which make it throw). Set before the writes it is to see.
  void TEST_SetBeforeWrite(std::function<void()> hook);

 private:
  struct PendingMessage;
  // Run one write statement (see database.cpp); runWrite takes the write
  // turn for it, until `deadline` at most. They return the failure text, or
  // nothing with *changes (if given) set; writeReported prints the failure
  // and returns whether there was none.
  std::optional<std::string> stepWrite(
      std::string_view sql, std::initializer_list<std::string_view> values,
      std::int64_t* changes, Clock::time_point deadline);
  std::optional<std::string> runWrite(
      std::string_view sql, std::initializer_list<std::string_view> values,
      std::int64_t* changes, Clock::time_point deadline);
  bool writeReported(std::string_view sql,
                     std::initializer_list<std::string_view> values,
                     Clock::time_point deadline);
  // With post_mu_ held by `lock`: takes the writer's part, waits for the
  // write turn until `own`'s deadline, writes the next batch and settles its
  // messages. Returns with post_mu_ held and no batch being written, also
  // when it throws; each message it took is then settled or queued again.
  void writeNextBatch(std::unique_lock<std::mutex>& lock, PendingMessage* own);
  // Writes `batch`, setting the outcome of each message it settles; the
  // others are to wait for the next batch. REQUIRES: write_mu_ held.
  void addMessages(const std::vector<PendingMessage*>& batch);
  // Runs the test hook, if any.
  void beforeWrite();

  ConnectionPool pool_;
  // Held by each write around its statement, and taken for a while by the
  // single-row reads so that they take turns with the writes.
  StatementTurn write_mu_;

  // The messages posted and not yet settled, in arrival order (those being
  // written among them), and whether a thread is writing a batch. Each
  // pointer is removed before its MessageAdd returns or throws. post_mu_
  // is a leaf lock, never held while SQLite runs or while the write turn is
  // waited for.
  std::mutex post_mu_;
  std::condition_variable batch_done_;  // a batch ended
  std::vector<PendingMessage*> posts_;  // guarded by post_mu_
  bool writing_batch_ = false;          // guarded by post_mu_
  std::int64_t batched_ = 0;            // guarded by post_mu_

  // Set by tests before the writes it is to see.
  std::function<void()> before_write_;
};

}  // namespace parley

#endif  // PARLEY_STORE_DATABASE_H_
