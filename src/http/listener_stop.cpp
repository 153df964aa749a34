#include "http/listener_stop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace parley {

ListenerStop::ListenerStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ListenerStop::~ListenerStop() {
  if (fd_ >= 0) ::close(fd_);
}

void ListenerStop::Stop() {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  // Never read: the descriptor stays readable for every waiter.
  const std::uint64_t one = 1;
  if (fd_ >= 0) {
    const ssize_t written = ::write(fd_, &one, sizeof one);
    (void)written;  // a full counter is readable all the same
  }
}

}  // namespace parley
