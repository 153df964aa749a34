// SharedRead: one read of the database whose result every caller that
// asked before it began shares.
#ifndef PARLEY_STORE_SHARED_READ_H_
#define PARLEY_STORE_SHARED_READ_H_

#include <functional>
#include <memory>
#include <utility>

#include "util/mutex.h"

namespace parley {

// Callers of Get that ask while reads are under way wait for the next read,
// which begins after every one of them asked, and all get its result; at
// most `at_once` reads run at the same time. So any number of callers at
// once cost about `at_once` reads, and each caller's result was read after
// its call. T is a value, copied to every caller.
// Thread-safe. mu_ is a leaf lock, never held while a read runs.
template <typename T>
class SharedRead {
 public:
  explicit SharedRead(int at_once) : at_once_(at_once) {}
  SharedRead(const SharedRead&) = delete;
  SharedRead& operator=(const SharedRead&) = delete;

  // The result of a call of `read` that begins after this call, made by
  // this caller or by another one that asked about the same time. `read`
  // must not call Get of the same object.
  T Get(const std::function<T()>& read) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (!next_) next_ = std::make_shared<Flight>();
    const std::shared_ptr<Flight> flight = next_;
    while (!flight->done) {
      if (next_ == flight && running_ < at_once_) {
        next_.reset();  // later callers wait for a read after this one
        ++running_;
        T result;
        {
          MutexUnlock unlock(&mu_);
          result = read();
        }
        --running_;
        flight->result = std::move(result);
        flight->done = true;
        ended_.NotifyAll();
        return flight->result;
      }
      ended_.Wait(&mu_);
    }
    return flight->result;
  }

 private:
  struct Flight {
    bool done = false;
    T result;
  };

  const int at_once_;
  Mutex mu_;
  CondVar ended_;  // a read ended: its callers have a result, the next may begin
  std::shared_ptr<Flight> next_ GUARDED_BY(mu_);  // the read not begun yet
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace parley

#endif  // PARLEY_STORE_SHARED_READ_H_
