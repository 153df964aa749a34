// SingleFlight: for each key, one caller computes a value while the others
// that ask for the same key meanwhile wait for it.
#ifndef PARLEY_UTIL_SINGLE_FLIGHT_H_
#define PARLEY_UTIL_SINGLE_FLIGHT_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "util/mutex.h"
#include "util/once_result.h"

namespace parley {

// Join gives a Call: the first caller for a key leads the flight (it
// computes and Finishes), the others follow it (they Wait). The leader may
// Close the flight early, when its computation begins: callers after that
// open a new flight, so each caller's value is computed after it asked.
// A leader that ends without Finish (say by an exception) gives its
// followers nullopt; they then decide for themselves (compute, or Join
// again).
//
// Thread-safe. mu_ is a leaf lock, held only to find, open or close a
// flight; followers wait on the flight's result without it. Keys are
// compared with Same; the flights in the air are few, so they are a list.
template <typename Key, typename T, typename Same = std::equal_to<Key>>
class SingleFlight {
  struct Flight {
    Key key;
    bool want = false;  // any caller joined with want (under mu_)
    int joined = 1;     // callers so far, the leader too (under mu_)
    OnceResult<std::optional<T>> result;
  };

 public:
  class Call {
   public:
    Call() = default;
    Call(Call&& other) noexcept { *this = std::move(other); }
    Call& operator=(Call&& other) noexcept {
      if (this != &other) {
        GiveUp();
        owner_ = other.owner_;
        flight_ = std::move(other.flight_);
        leader_ = other.leader_;
        other.leader_ = false;
      }
      return *this;
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() { GiveUp(); }

    // Whether this call joined a flight (a default Call did not).
    bool joined() const { return flight_ != nullptr; }
    // Whether this caller computes the value (and Finishes).
    bool leader() const { return leader_; }
    // Leader: later callers open a new flight. Idempotent.
    void Close() {
      if (leader_) owner_->close(flight_);
    }
    // Leader, after Close: whether any caller of the flight joined with
    // `want`.
    bool AnyWant() const {
      MutexLock lock(&owner_->mu_);
      return flight_->want;
    }
    // Leader: gives `value` to the followers and ends the flight.
    void Finish(T value) {
      if (end()) flight_->result.Publish(std::optional<T>(std::move(value)));
    }
    // Leader: ends the flight without a value (its followers get nullopt).
    void GiveUp() {
      if (end()) flight_->result.Publish(std::nullopt);
    }
    // Follower: the leader's value; nullopt when it gave none.
    const std::optional<T>& Wait() const { return flight_->result.Wait(); }

   private:
    friend class SingleFlight;
    // Whether this leader's flight was still to end; closes it.
    bool end() {
      if (!leader_) return false;
      leader_ = false;
      owner_->close(flight_);
      return true;
    }

    SingleFlight* owner_ = nullptr;
    std::shared_ptr<Flight> flight_;
    bool leader_ = false;
  };

  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Joins the open flight for `key`, or opens one and leads it.
  Call Join(const Key& key, bool want = false) EXCLUDES(mu_) {
    Call call;
    call.owner_ = this;
    MutexLock lock(&mu_);
    for (const std::shared_ptr<Flight>& flight : open_) {
      if (Same()(flight->key, key)) {
        flight->want = flight->want || want;
        ++flight->joined;
        call.flight_ = flight;
        return call;
      }
    }
    call.flight_ = std::make_shared<Flight>();
    call.flight_->key = key;
    call.flight_->want = want;
    call.leader_ = true;
    open_.push_back(call.flight_);
    ++led_;
    return call;
  }

  // How many callers joined the open flight for `key`, 0 when none is open
  // (for tests, which order callers by it).
  int TEST_Joined(const Key& key) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    for (const std::shared_ptr<Flight>& flight : open_) {
      if (Same()(flight->key, key)) return flight->joined;
    }
    return 0;
  }

  // How many flights were led so far (for tests).
  std::uint64_t TEST_Led() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return led_;
  }

 private:
  void close(const std::shared_ptr<Flight>& flight) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), flight), open_.end());
  }

  Mutex mu_;
  std::vector<std::shared_ptr<Flight>> open_ GUARDED_BY(mu_);
  std::uint64_t led_ GUARDED_BY(mu_) = 0;
};

}  // namespace parley

#endif  // PARLEY_UTIL_SINGLE_FLIGHT_H_
