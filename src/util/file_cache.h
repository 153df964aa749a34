// PageFileCache: the page files (page, script, style sheet, message
// template) kept in memory between requests, but only while the file on
// disk is provably the one that was read.
#ifndef PARLEY_HTTP_PAGE_FILES_H_
#define PARLEY_HTTP_PAGE_FILES_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "http/mutex.h"

namespace parley {

// Every Read stats the file and compares its identity (device, inode, size,
// modification and status-change times to the nanosecond) with the identity
// it had when its bytes were kept: equal, the kept bytes are returned;
// otherwise the file is read anew, so an edit, a replacement by rename or a
// deletion shows on the very next Read. Bytes are kept only for a regular
// file whose identity was the same before and after reading and whose last
// change lies at least `settle` in the past: a file changed twice within one
// tick of the file system's clock keeps its times, so a file that was just
// changed is read from disk on every Read until it has settled.
//
// Thread-safe. mu_ is a leaf lock held only to look up or store an entry,
// never while a file is read.
class PageFileCache {
 public:
  explicit PageFileCache(
      std::chrono::nanoseconds settle = std::chrono::seconds(2));
  PageFileCache(const PageFileCache&) = delete;
  PageFileCache& operator=(const PageFileCache&) = delete;

  // The whole content of the file at `path`: "" when it cannot be opened,
  // the part read so far when reading fails part-way. Never null; the bytes
  // stay valid for as long as the caller holds them.
  std::shared_ptr<const std::string> Read(const std::string& path)
      EXCLUDES(mu_);

  // How many times a file was read from disk (for tests).
  std::uint64_t TEST_DiskReads() EXCLUDES(mu_);

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Entry {
    Identity identity;
    std::shared_ptr<const std::string> bytes;
  };

  // Reads the file; sets *keep when the bytes may be kept under *identity.
  std::shared_ptr<const std::string> readFromDisk(const std::string& path,
                                                  Identity* identity,
                                                  bool* keep);

  const std::chrono::nanoseconds settle_;

  Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::uint64_t disk_reads_ GUARDED_BY(mu_) = 0;
};

// The process-wide cache that the page handlers and the message page use.
PageFileCache& PageFiles();

}  // namespace parley

#endif  // PARLEY_HTTP_PAGE_FILES_H_
