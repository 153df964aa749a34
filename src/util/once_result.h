// OnceResult: a value one thread publishes once and any number of threads
// wait for.
#ifndef PARLEY_UTIL_ONCE_RESULT_H_
#define PARLEY_UTIL_ONCE_RESULT_H_

#include <atomic>
#include <utility>

namespace parley {

// Waiting takes no lock: when the value is published every waiter goes on
// at once (why: src/README.md, Caches and in-flight work). Thread-safe:
// Publish is called once, by one thread; the value is read only after it,
// through Wait. T is default-constructible.
template <typename T>
class OnceResult {
 public:
  void Publish(T value) {
    value_ = std::move(value);
    published_.store(1, std::memory_order_release);
    published_.notify_all();
  }
  bool Published() const {
    return published_.load(std::memory_order_acquire) != 0;
  }
  // The published value, once it is.
  const T& Wait() const {
    while (published_.load(std::memory_order_acquire) == 0) {
      published_.wait(0, std::memory_order_acquire);
    }
    return value_;
  }

 private:
  T value_{};
  std::atomic<int> published_{0};
};

}  // namespace parley

#endif  // PARLEY_UTIL_ONCE_RESULT_H_
