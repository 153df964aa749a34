// ScopedGuard: runs a function when the scope ends, by return or by
// exception, unless dismissed first.
#ifndef PARLEY_UTIL_SCOPED_GUARD_H_
#define PARLEY_UTIL_SCOPED_GUARD_H_

#include <utility>

namespace parley {

//   ScopedGuard end([&] { ... });  ...  end.Dismiss();  // when done
// The function must not throw. Not thread-safe: one scope owns it.
template <typename F>
class ScopedGuard {
 public:
  explicit ScopedGuard(F f) : f_(std::move(f)) {}
  ~ScopedGuard() {
    if (armed_) f_();
  }
  ScopedGuard(const ScopedGuard&) = delete;
  ScopedGuard& operator=(const ScopedGuard&) = delete;

  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace parley

#endif  // PARLEY_UTIL_SCOPED_GUARD_H_
