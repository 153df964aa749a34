// ZoneCache: the zone data of zone files and of entries of zip archives,
// parsed once and kept for as long as the file is unchanged on disk.
#ifndef PARLEY_ZONES_ZONE_CACHE_H_
#define PARLEY_ZONES_ZONE_CACHE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/file_cache.h"
#include "util/bounded_cache.h"
#include "zones/tzif.h"

namespace parley {

// Reads files through FileCaches of its own (util/file_cache.h), so a
// changed, replaced or deleted file shows at the next call, and keeps the
// parsed data of each version of a file read; the lookup order is
// zone_lookup.h's. Owned by Server and passed to TimezoneToLocation.
//
// Thread-safe; its caches' locks are leaves, never held while a file is
// read or parsed. Beyond 4096 parsed files the one used least lately goes.
class ZoneCache {
 public:
  // `settle` is how long a file must have gone unchanged before it is kept
  // (FileCache::Options).
  explicit ZoneCache(
      std::chrono::nanoseconds settle = std::chrono::seconds(2));
  ZoneCache(const ZoneCache&) = delete;
  ZoneCache& operator=(const ZoneCache&) = delete;

  // The zone data of the file at `path`; null when it is missing,
  // unreadable, no regular file, larger than 1 MiB or no valid TZif data.
  std::shared_ptr<const tzif::Zone> ZoneFile(const std::string& path);

  // The zone data of the entry `name` of the zip archive at `path` (a
  // regular file of at most 64 MiB); null when the archive, or a stored,
  // valid entry of that name, is missing.
  std::shared_ptr<const tzif::Zone> ZipEntry(const std::string& path,
                                             std::string_view name);

  // Replaces `settle` (for tests).
  void TEST_SetSettle(std::chrono::nanoseconds settle) {
    zone_files_.TEST_SetSettle(settle);
    archives_.TEST_SetSettle(settle);
  }
  // Replaces the clock that settling is measured on (for tests). Call
  // before the first look-up.
  void TEST_SetClock(const std::function<std::int64_t()>& now_ns) {
    zone_files_.TEST_SetClock(now_ns);
    archives_.TEST_SetClock(now_ns);
  }

 private:
  // The parsed data of `bytes`, which lie in `file` (`member` names the
  // entry of an archive, "" a zone file).
  std::shared_ptr<const tzif::Zone> parsed(
      const std::shared_ptr<const std::string>& file, std::string_view bytes,
      std::string_view member);

  FileCache zone_files_;
  FileCache archives_;

  // Parsed data by the file's bytes as a FileCache holds them and the
  // member: valid while those bytes are the ones the FileCache gives.
  struct Parsed {
    std::weak_ptr<const std::string> file;
    std::shared_ptr<const tzif::Zone> zone;  // null: no valid zone data
  };
  using Key = std::pair<const std::string*, std::string>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.first) ^
             (std::hash<std::string>()(k.second) << 1);
    }
  };
  BoundedCache<Key, Parsed, std::equal_to<Key>, KeyHash> parsed_;
};

}  // namespace parley

#endif  // PARLEY_ZONES_ZONE_CACHE_H_
