// ListenerStop: how another thread asks a listener to stop serving.
#ifndef PARLEY_HTTP_LISTENER_STOP_H_
#define PARLEY_HTTP_LISTENER_STOP_H_

#include <atomic>

namespace parley {

// A one-way switch that a listener and its connections watch: once Stop is
// called, the listener accepts no more connections, idle connections
// close, and the others close after their reply. Thread-safe. The listener
// it is given to borrows it, so it must outlive that listener's serving.
class ListenerStop {
 public:
  ListenerStop();
  ~ListenerStop();
  ListenerStop(const ListenerStop&) = delete;
  ListenerStop& operator=(const ListenerStop&) = delete;

  // Flips the switch; later calls do nothing.
  void Stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // A descriptor that poll() finds readable once Stop was called (or -1
  // when none could be made: then only stopped() tells).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stopped_{false};
};

}  // namespace parley

#endif  // PARLEY_HTTP_LISTENER_STOP_H_
