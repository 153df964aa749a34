// SharedRead: one read of the database whose result every caller that
// asked before it began shares.
#ifndef PARLEY_STORE_SHARED_READ_H_
#define PARLEY_STORE_SHARED_READ_H_

#include <functional>
#include <optional>
#include <semaphore>

#include "util/scoped_guard.h"
#include "util/single_flight.h"

namespace parley {

// Callers of Get that ask while reads are under way wait for the next read,
// which begins after every one of them asked, and all get its result; at
// most `at_once` reads run at the same time. T is a value, copied to every
// caller. Thread-safe; the in-flight read is a SingleFlight (a leaf lock),
// never held while a read runs or a caller waits.
template <typename T>
class SharedRead {
 public:
  explicit SharedRead(int at_once) : slots_(at_once) {}
  SharedRead(const SharedRead&) = delete;
  SharedRead& operator=(const SharedRead&) = delete;

  // The result of a call of `read` that begins after this call, made by
  // this caller or by another one that asked about the same time. `read`
  // must not call Get of the same object. When `read` throws, its caller
  // gets the exception and the others that joined it read again.
  T Get(const std::function<T()>& read) {
    return Get(false, [&read](bool) { return read(); });
  }
  // As Get, for callers that may want more of a read than others (a count
  // beside the rows, say): `read` is told whether any caller that shares
  // it wants that.
  T Get(bool want, const std::function<T(bool any_want)>& read) {
    for (;;) {
      typename SingleFlight<int, T>::Call call = reads_.Join(0, want);
      if (!call.leader()) {
        if (const std::optional<T>& result = call.Wait()) return *result;
        continue;  // its reader threw
      }
      // Callers join while this one waits for a slot; once it has one, the
      // read is closed to later callers.
      slots_.acquire();
      ScopedGuard release([this] { slots_.release(); });
      call.Close();
      T result = read(call.AnyWant());
      call.Finish(result);
      return result;
    }
  }

  // How many callers wait for the read that has not begun yet (for tests,
  // which order callers by it).
  int TEST_Joined() { return reads_.TEST_Joined(0); }

 private:
  SingleFlight<int, T> reads_;
  std::counting_semaphore<> slots_;
};

}  // namespace parley

#endif  // PARLEY_STORE_SHARED_READ_H_
