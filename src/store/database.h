// Database: the chat store of users and messages in one SQLite file.
#ifndef PARLEY_STORE_DATABASE_H_
#define PARLEY_STORE_DATABASE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection_pool.h"
#include "store/message.h"
#include "store/post_batch.h"
#include "store/statement.h"
#include "store/statement_turn.h"
#include "store/status.h"
#include "store/store.h"

namespace parley {

// Database is the chat store in one SQLite file: one operation per SQL
// statement, over a pool of SQLite connections to the file. Owned by Server
// (as its Store) when the configuration names no PostgreSQL database.
//
// Thread-safe: any operation may run from any request thread at once. Its
// statements take turns in turn_ (statement_turn.h): one write at a time,
// so that concurrent writers wait in the process instead of failing in
// SQLite's busy handler, and the single-row reads and the count together,
// each waiting up to kReadTurnWait for the write in progress so that they
// rarely meet a write's lock inside SQLite either. Messages posted while
// another batch is being written are written together (post_batch.h).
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
//
// Locks: the write turn is taken under the server's mu; under the turn the
// post batch's mutex and the pool's (post_batch.h, connection_pool.h).
class Database : public Store {
 public:
  // How long a write may wait for the file's write lock, in the queue and
  // in SQLite's busy handler together: the connections' busy time-out.
  static constexpr std::chrono::milliseconds kBusyTimeout{kBusyTimeoutMs};
  static_assert(kBusyTimeout == kWriteWait);
  // How long a short read waits for a write of this process to finish (rule
  // (5) of statement_turn.h). A write of ours waits that long only on
  // another process's lock, or on a disk that flushes very slowly.
  static constexpr std::chrono::milliseconds kReadTurnWait{250};

  // Does not touch the file: the first statement opens it (creating it when
  // absent).
  explicit Database(std::string path);
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The Store operations, with what this store adds to their contracts.
  // Each write takes its deadline last (see the class comment).

  void DbCreateTableMessages(Clock::time_point deadline = WriteDeadline())
      override EXCLUDES(turn_);
  void DbCreateTableUsers(Clock::time_point deadline = WriteDeadline())
      override EXCLUDES(turn_);

  // The address is bound to the second placeholder.
  [[nodiscard]] bool UserAdd(std::string_view ip, std::string_view username,
                             Clock::time_point deadline = WriteDeadline())
      override EXCLUDES(turn_);
  [[nodiscard]] bool UserNameChange(
      std::string_view ip, std::string_view username,
      Clock::time_point deadline = WriteDeadline()) override EXCLUDES(turn_);
  [[nodiscard]] bool UserTimezoneSet(
      std::string_view ip, std::string_view timezone,
      Clock::time_point deadline = WriteDeadline()) override EXCLUDES(turn_);
  bool UserExists(std::string_view ip) override EXCLUDES(turn_);
  bool UserNameExists(std::string_view username) override EXCLUDES(turn_);
  std::optional<std::string> UserNameGet(std::string_view ip) override
      EXCLUDES(turn_);
  std::vector<std::string> UserNamesGet(const std::vector<std::string>& ips)
      override EXCLUDES(turn_);

  // While another thread writes, the message waits to be written with the
  // others that arrive meanwhile (post_batch.h).
  [[nodiscard]] bool MessageAdd(std::string_view ip, std::string_view content,
                                Clock::time_point deadline = WriteDeadline())
      override EXCLUDES(turn_);
  // One row of messages LEFT JOIN users per entry, visited without building
  // the list or copying the row (the Message passed reads SQLite's
  // buffers). The zone is read on the listing's own connection (a read on
  // another connection while the listing holds its read lock could wait on
  // a queued writer that waits on the listing); with no messages it is not
  // read. Takes no turn: at 100k messages it would hold every post back for
  // as long.
  void MessagesGet(std::string_view viewer_ip,
                   const std::function<void(const std::string& zone)>& zone,
                   const std::function<void(const Message&)>& visit) override;
  std::int64_t MessagesCount() override EXCLUDES(turn_);
  [[nodiscard]] DeleteResult MessageDeleteIfOwner(
      std::string_view id, std::string_view ip,
      Clock::time_point deadline = WriteDeadline()) override EXCLUDES(turn_);
  void DeleteOldMessages(std::int64_t minutes,
                         Clock::time_point deadline = WriteDeadline()) override
      EXCLUDES(turn_);

  // Runs `body` on this store and returns true: the caller's mu makes the
  // sequence atomic, since no other process writes the file.
  [[nodiscard]] bool RunAtomically(
      const std::function<void(StoreSection&)>& body) override;

  void Close() override;

  // How many messages were written in transactions shared with others (for
  // tests).
  std::int64_t TEST_BatchedMessageCount();
  // Called inside the write turn before each write statement (for tests,
  // which make it throw). Set before the writes it is to see.
  void TEST_SetBeforeWrite(BeforeWrite hook);

 private:
  // Runs one write statement in the write turn, waiting for the turn until
  // `deadline` at most (and then once without it: see the class comment).
  // Sets *changes (if given) on success.
  Status runWrite(std::string_view sql,
                  std::initializer_list<std::string_view> values,
                  std::int64_t* changes, Clock::time_point deadline)
      EXCLUDES(turn_);
  // runWrite that prints the failure; returns whether there was none.
  bool writeReported(std::string_view sql,
                     std::initializer_list<std::string_view> values,
                     Clock::time_point deadline) EXCLUDES(turn_);
  // Runs `read` with a share of the turn when one comes within
  // kReadTurnWait, without it otherwise.
  template <typename Read>
  auto readInTurn(Read read) EXCLUDES(turn_);
  // The zone name of the address's lowest-id row ("" when none or NULL), read
  // on the connection of `listing`; a failure is printed and yields "".
  std::string UserGetTimezone(ConnectionPool::Handle& listing,
                              std::string_view ip);

  ConnectionPool pool_;
  StatementTurn turn_;
  // Set by tests before the writes it is to see.
  BeforeWrite before_write_;
  // Borrows pool_, turn_ and before_write_.
  PostBatch posts_;
};

}  // namespace parley

#endif  // PARLEY_STORE_DATABASE_H_
