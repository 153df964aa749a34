// BoundedCache: values kept by key within a bound of entries and of bytes;
// the entry used least lately goes first.
#ifndef PARLEY_UTIL_BOUNDED_CACHE_H_
#define PARLEY_UTIL_BOUNDED_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "util/mutex.h"

namespace parley {

// Owned by whoever caches through it. Thread-safe; mu_ is a leaf lock, held
// only to look up, keep or drop an entry (never while a value is made).
// The bound holds at every Put: the values' sizes (SizeOf, 0 when none is
// given) are measured then, so a value that grows afterwards (a page that
// gained its compressed stream) counts from the next Put on. A capacity of zero
// keeps nothing: every Find misses, which is how tests get a reference that
// makes every value anew. Find costs constant time; Put too, besides measuring
// the values when sized.
template <typename Key, typename V, typename Same = std::equal_to<Key>,
          typename Hash = std::hash<Key>>
class BoundedCache {
 public:
  struct Limits {
    std::size_t max_entries = 64;
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  };
  using SizeOf = std::function<std::size_t(const V&)>;

  explicit BoundedCache(Limits limits, SizeOf size_of = nullptr)
      : limits_(limits), size_of_(std::move(size_of)) {}
  BoundedCache(const BoundedCache&) = delete;
  BoundedCache& operator=(const BoundedCache&) = delete;

  // The value kept for `key`, now the one used most lately.
  std::optional<V> Find(const Key& key) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, it->second);
    return it->second->value;
  }

  // Keeps `value` for `key` (in place of a value kept for it), then drops
  // the entries used least lately until the bound holds again. Returns
  // false, keeping nothing, when the value alone is over max_bytes or the
  // capacity is zero.
  bool Put(Key key, V value) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    const std::size_t size = sizeOf(value);
    if (limits_.max_entries == 0 || size > limits_.max_bytes) return false;
    eraseLocked(key);
    order_.push_back(Entry{key, std::move(value), size});
    index_.emplace(std::move(key), std::prev(order_.end()));
    bytes_ += size;
    measureLocked();
    // Never the one just kept: it is the newest and fits alone.
    while (order_.size() > limits_.max_entries || bytes_ > limits_.max_bytes) {
      eraseLocked(order_.front().key);
    }
    return true;
  }

  // Drops the entry of `key`, if any.
  void Erase(const Key& key) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    eraseLocked(key);
  }
  // Drops the entries whose value `drop` picks.
  void EraseIf(const std::function<bool(const V&)>& drop) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    for (auto it = order_.begin(); it != order_.end();) {
      auto next = std::next(it);
      if (drop(it->value)) eraseLocked(it->key);
      it = next;
    }
  }

  // Replaces the bound (capacity zero: keep nothing) and drops every entry.
  void SetLimits(Limits limits) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    limits_ = limits;
    index_.clear();
    order_.clear();
    bytes_ = 0;
  }
  Limits limits() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return limits_;
  }

  // The entries kept and their bytes (for tests and metrics).
  std::size_t Size() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return order_.size();
  }
  std::size_t Bytes() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    measureLocked();
    return bytes_;
  }

 private:
  struct Entry {
    Key key;
    V value;
    std::size_t size = 0;
  };

  std::size_t sizeOf(const V& value) const {
    return size_of_ ? size_of_(value) : 0;
  }
  void measureLocked() REQUIRES(mu_) {
    if (!size_of_) return;
    bytes_ = 0;
    for (Entry& e : order_) bytes_ += e.size = size_of_(e.value);
  }
  void eraseLocked(const Key& key) REQUIRES(mu_) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    auto entry = it->second;
    index_.erase(it);
    bytes_ -= entry->size;
    order_.erase(entry);
  }

  Mutex mu_;
  Limits limits_ GUARDED_BY(mu_);
  const SizeOf size_of_;
  std::list<Entry> order_ GUARDED_BY(mu_);  // least lately used first
  std::unordered_map<Key, typename std::list<Entry>::iterator, Hash, Same>
      index_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace parley

#endif  // PARLEY_UTIL_BOUNDED_CACHE_H_
