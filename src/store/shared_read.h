// SharedRead: one read of the database whose result every caller that
// asked before it began shares.
#ifndef PARLEY_STORE_SHARED_READ_H_
#define PARLEY_STORE_SHARED_READ_H_

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "util/mutex.h"
#include "util/once_result.h"

namespace parley {

// Callers of Get that ask while reads are under way wait for the next read,
// which begins after every one of them asked, and all get its result; at
// most `at_once` reads run at the same time. So any number of callers at
// once cost about `at_once` reads, and each caller's result was read after
// its call. T is a value, copied to every caller.
// Thread-safe. mu_ is a leaf lock, never held while a read runs nor while a
// caller waits for a read's result.
template <typename T>
class SharedRead {
 public:
  explicit SharedRead(int at_once) : at_once_(at_once) {}
  SharedRead(const SharedRead&) = delete;
  SharedRead& operator=(const SharedRead&) = delete;

  // The result of a call of `read` that begins after this call, made by
  // this caller or by another one that asked about the same time. `read`
  // must not call Get of the same object. When `read` throws, its caller
  // gets the exception and the others that joined it read again.
  T Get(const std::function<T()>& read) EXCLUDES(mu_) {
    return Get(false, [&read](bool) { return read(); });
  }
  // As Get, for callers that may want more of a read than others (a count
  // beside the rows, say): `read` is told whether any caller that shares
  // it wants that.
  T Get(bool want, const std::function<T(bool any_want)>& read) EXCLUDES(mu_) {
    std::shared_ptr<Flight> flight;
    for (;;) {
      bool reader = false;
      {
        MutexLock lock(&mu_);
        reader = next_ == nullptr;
        if (reader) next_ = std::make_shared<Flight>();
        flight = next_;
        flight->want = flight->want || want;
        ++joined_;
        if (reader) {
          while (running_ >= at_once_) slot_.Wait(&mu_);
          ++running_;
          next_.reset();  // later callers wait for a read after this one
          joined_ = 0;
        }
      }
      if (reader) break;
      if (const std::optional<T>& result = flight->result.Wait()) return *result;
    }
    // Whatever happens, the read ends and its callers go on.
    struct End {
      SharedRead* shared;
      Flight* flight;
      bool published = false;
      ~End() {
        {
          MutexLock lock(&shared->mu_);
          --shared->running_;
        }
        shared->slot_.NotifyOne();
        if (!published) flight->result.Publish(std::nullopt);
      }
    } end{this, flight.get()};
    T result = read(flight->want);
    flight->result.Publish(result);
    end.published = true;
    return result;
  }

  // How many callers wait for the read that has not begun yet (for tests,
  // which order callers by it).
  int TEST_Joined() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return joined_;
  }

 private:
  struct Flight {
    // Written with mu_ held while the flight is next_, read by its reader
    // once it no longer is.
    bool want = false;
    OnceResult<std::optional<T>> result;  // empty when its reader threw
  };

  const int at_once_;
  Mutex mu_;
  CondVar slot_;  // a read ended: the next may begin
  std::shared_ptr<Flight> next_ GUARDED_BY(mu_);  // the read not begun yet
  int running_ GUARDED_BY(mu_) = 0;
  int joined_ GUARDED_BY(mu_) = 0;  // callers of next_
};

}  // namespace parley

#endif  // PARLEY_STORE_SHARED_READ_H_
