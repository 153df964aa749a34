// BoundedCache: values kept by key within a bound of entries and of bytes;
// the entry used least lately goes first.
#ifndef PARLEY_UTIL_BOUNDED_CACHE_H_
#define PARLEY_UTIL_BOUNDED_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "util/mutex.h"

namespace parley {

// Owned by whoever caches through it. Thread-safe; mu_ is a leaf lock, held
// only to look up, keep or drop an entry (never while a value is made).
// The bound holds at every Put: a value's size (SizeOf, 0 when none is
// given) is measured then, so a value that grows afterwards counts from the
// next Put on. A capacity of zero keeps nothing: every Find misses, which
// is how tests get a reference that makes every value anew. The entries
// are few (tens), so they are a list.
template <typename Key, typename V, typename Same = std::equal_to<Key>>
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
    for (Entry& e : entries_) {
      if (Same()(e.key, key)) {
        e.used = ++clock_;
        return e.value;
      }
    }
    return std::nullopt;
  }

  // Keeps `value` for `key` (in place of a value kept for it), then drops
  // the entries used least lately until the bound holds again. Returns
  // false, keeping nothing, when the value alone is over max_bytes or the
  // capacity is zero.
  bool Put(Key key, V value) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (limits_.max_entries == 0 || sizeOf(value) > limits_.max_bytes) {
      return false;
    }
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (Same()(it->key, key)) {
        entries_.erase(it);
        break;
      }
    }
    entries_.push_back(Entry{std::move(key), std::move(value), ++clock_});
    for (;;) {
      std::size_t bytes = 0;
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        bytes += sizeOf(it->value);
        if (it->used < oldest->used) oldest = it;
      }
      if (entries_.size() <= limits_.max_entries &&
          bytes <= limits_.max_bytes) {
        return true;
      }
      entries_.erase(oldest);  // never the one just kept: it is the newest
    }
  }

  // Drops the entries whose value `drop` picks.
  void EraseIf(const std::function<bool(const V&)>& drop) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    std::erase_if(entries_, [&drop](const Entry& e) { return drop(e.value); });
  }

  // Replaces the bound (capacity zero: keep nothing) and drops every entry.
  void SetLimits(Limits limits) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    limits_ = limits;
    entries_.clear();
  }
  Limits limits() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return limits_;
  }

  // The entries kept and their bytes (for tests and metrics).
  std::size_t Size() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return entries_.size();
  }
  std::size_t Bytes() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    std::size_t bytes = 0;
    for (const Entry& e : entries_) bytes += sizeOf(e.value);
    return bytes;
  }

 private:
  struct Entry {
    Key key;
    V value;
    std::uint64_t used = 0;  // by clock_
  };

  std::size_t sizeOf(const V& value) const {
    return size_of_ ? size_of_(value) : 0;
  }

  Mutex mu_;
  Limits limits_ GUARDED_BY(mu_);
  const SizeOf size_of_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::uint64_t clock_ GUARDED_BY(mu_) = 0;
};

}  // namespace parley

#endif  // PARLEY_UTIL_BOUNDED_CACHE_H_
