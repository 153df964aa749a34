// PgListener: the servers of one PostgreSQL database telling each other
// that they have written, through LISTEN and NOTIFY on a connection of its
// own.
#ifndef PARLEY_STORE_PG_LISTENER_H_
#define PARLEY_STORE_PG_LISTENER_H_

#include <chrono>
#include <string>

struct pg_conn;

namespace parley {

// The channel every server listens on and notifies after its writes.
inline constexpr char kPgChangesChannel[] = "parley_changes";

// One connection, used by one thread (the one that calls Wait), but for
// RequestNotify and Interrupt, which any thread may call. The connection is
// made at the first Wait and made again after it fails; what fails is not
// printed (the store's own statements print the database's failures).
class PgListener {
 public:
  explicit PgListener(std::string conninfo);
  ~PgListener();
  PgListener(const PgListener&) = delete;
  PgListener& operator=(const PgListener&) = delete;

  // Asks the waiting thread to notify every listener of the database (this
  // one too) soon. Requests made before a NOTIFY is sent go out as one.
  void RequestNotify();
  // Makes Wait return now.
  void Interrupt();
  // Sends the requested NOTIFY, then waits up to `timeout` for a
  // notification of any server or an Interrupt. Returns true when a
  // notification came.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  bool connect();
  void drop();

  const std::string conninfo_;
  pg_conn* conn_ = nullptr;
  int wake_fd_ = -1;  // an eventfd: RequestNotify counts 1, Interrupt 2^32
};

}  // namespace parley

#endif  // PARLEY_STORE_PG_LISTENER_H_
