/*
 * Keeps one PostgreSQL connection that both listens on a channel and notifies it. Other threads
 * never touch the connection: they add to an eventfd counter, and the thread in Wait reads that
 * counter and does the libpq work. Wait connects on demand, and a connection that fails is dropped
 * so that a later Wait opens a new one.
 */
#include "store/pg_listener.h"

#include <poll.h>
#include <postgresql/libpq-fe.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace parley {

namespace {

constexpr std::uint64_t kInterrupt = std::uint64_t{1} << 32;

}  // namespace

PgListener::PgListener(std::string conninfo)
    : conninfo_(std::move(conninfo)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PgListener::~PgListener() {
  drop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void PgListener::RequestNotify() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void PgListener::Interrupt() {
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &kInterrupt, sizeof kInterrupt);
}

void PgListener::drop() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
}

bool PgListener::connect() {
  if (conn_ != nullptr) return true;
  // PQconnectdb hands back an object even when connecting fails, so the failure path still has to
  // free it through drop().
  conn_ = PQconnectdb(conninfo_.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    drop();
    return false;
  }
  PGresult* r =
      PQexec(conn_, (std::string("LISTEN ") + kPgChangesChannel).c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  if (!ok) drop();
  return ok;
}

bool PgListener::Wait(std::chrono::milliseconds timeout) {
  const bool connected = connect();
  // poll skips a negative descriptor, so without a connection Wait still sleeps for the timeout
  // and still answers Interrupt.
  pollfd fds[2] = {{wake_fd_, POLLIN, 0},
                   {connected ? PQsocket(conn_) : -1, POLLIN, 0}};
  // What was requested before the wait goes out first.
  for (int round = 0; round < 2; ++round) {
    const int rc =
        ::poll(fds, 2, round == 0 ? 0 : static_cast<int>(timeout.count()));
    if (rc < 0) return false;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the counter to zero, which merges waiting requests into one NOTIFY. Three
      // requests and one Interrupt read as 4294967299, which is at least 2^32, so the interrupt
      // shows whatever the low part holds.
      if (::read(wake_fd_, &count, sizeof count) == sizeof count) {
        if (count >= kInterrupt) return false;
        if (conn_ != nullptr) {
          PGresult* r = PQexec(
              conn_, (std::string("NOTIFY ") + kPgChangesChannel).c_str());
          if (PQresultStatus(r) != PGRES_COMMAND_OK) drop();
          PQclear(r);
        }
      }
      fds[0].revents = 0;
    }
    if (conn_ == nullptr) {
      fds[1].fd = -1;
      continue;
    }
    fds[1].fd = PQsocket(conn_);
    // The last round looks even when the socket is quiet, because PQexec may already have read
    // notifications into libpq's queue.
    if (fds[1].revents & (POLLIN | POLLERR | POLLHUP) || round == 1) {
      if (!PQconsumeInput(conn_)) {
        drop();
        return false;
      }
      bool notified = false;
      const int self = PQbackendPID(conn_);
      // The queue is emptied even after a foreign notification is found, so that leftovers don't
      // end the next Wait.
      while (PGnotify* n = PQnotifies(conn_)) {
        notified = notified || n->be_pid != self;  // our own: nothing new
        PQfreemem(n);
      }
      if (notified) return true;
    }
    fds[1].revents = 0;
  }
  return false;
}

}  // namespace parley
