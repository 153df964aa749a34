// FileCache: whole files kept in memory between reads, but only while the
// file on disk is provably the one that was read.
#ifndef PARLEY_UTIL_FILE_CACHE_H_
#define PARLEY_UTIL_FILE_CACHE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "util/bounded_cache.h"
#include "util/file.h"

namespace parley {

// Every Read stats the file and compares its identity (FileIdentity) with
// the identity it had when its bytes were kept: equal, the kept bytes are
// returned; otherwise the file is read anew, so an edit, a replacement by
// rename or a deletion shows on the very next Read. Bytes are kept only for
// a stable read (util/file.h) whose last change lies at least `settle` in
// the past: a file changed twice within one tick of the file system's
// clock keeps its times, so a file that was just changed is read from disk
// on every Read until it has settled. "The past" is the real-time clock's
// unless Options::now_ns says otherwise. Beyond `max_entries` paths the
// path read least lately goes first (util/bounded_cache.h).
//
// Owned by whoever reads through it (Server owns the page files' cache,
// ZoneCache its own). Thread-safe; the cache's lock is a leaf, never held
// while a file is read.
class FileCache {
 public:
  struct Options {
    std::chrono::nanoseconds settle = std::chrono::seconds(2);
    std::size_t max_entries = 64;
    FileLimits limits;  // what a Read may read (util/file.h)
    // Nanoseconds since the epoch, the scale of a file's times; null for
    // CLOCK_REALTIME. A seam for tests.
    std::function<std::int64_t()> now_ns;
  };

  // One Read: the bytes (never null; they stay valid for as long as the
  // caller holds them) and whether they are the file's whole content
  // within the limits (FileContent::whole).
  struct Bytes {
    std::shared_ptr<const std::string> bytes;
    bool whole = false;
  };

  FileCache();
  explicit FileCache(Options options);
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // The content of the file at `path`, as ReadFile(path, limits) reads it:
  // "" when it cannot be opened, the part read so far when reading fails
  // part-way.
  Bytes Read(const std::string& path);

  // How many times a file was read from disk (for tests).
  std::uint64_t TEST_DiskReads() const { return disk_reads_.load(); }
  // Reads so far, and those that went to the disk, for metrics.
  std::uint64_t Reads() const { return reads_.load(std::memory_order_relaxed); }
  std::uint64_t DiskReads() const {
    return disk_reads_.load(std::memory_order_relaxed);
  }
  // Replaces Options::settle (for tests that cannot wait for files to
  // settle).
  void TEST_SetSettle(std::chrono::nanoseconds settle) {
    settle_ns_.store(settle.count(), std::memory_order_relaxed);
  }
  // Replaces Options::now_ns. Call before the first Read.
  void TEST_SetClock(std::function<std::int64_t()> now_ns) {
    now_ns_ = std::move(now_ns);
  }

 private:
  struct Entry {
    FileIdentity identity;
    std::shared_ptr<const std::string> bytes;
  };

  // Constant after construction.
  const Options options_;
  // options_.settle and options_.now_ns, unless a test replaced them.
  std::atomic<std::int64_t> settle_ns_;
  std::function<std::int64_t()> now_ns_;

  BoundedCache<std::string, Entry> entries_;
  std::atomic<std::uint64_t> disk_reads_{0};
  std::atomic<std::uint64_t> reads_{0};
};

}  // namespace parley

#endif  // PARLEY_UTIL_FILE_CACHE_H_
