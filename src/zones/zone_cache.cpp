/*
 * Turns zone files and stored zip entries into parsed zone data. Both public look-ups read through
 * a FileCache, then hand the shared bytes to parsed(), which keeps results by buffer address and
 * member name. A failed read or a missing entry returns null before that and is not kept in
 * parsed_.
 */
#include "zones/zone_cache.h"

#include <optional>

#include "zones/zip_entry.h"

namespace parley {

namespace {

constexpr std::size_t kMaxZoneFileSize = 1 << 20;
constexpr std::size_t kMaxZipFileSize = 64 << 20;
constexpr std::size_t kMaxEntries = 4096;

FileCache::Options regularFilesUpTo(std::size_t max_size,
                                    std::size_t max_entries,
                                    std::chrono::nanoseconds settle) {
  FileCache::Options options;
  options.settle = settle;
  options.max_entries = max_entries;
  options.limits.max_size = max_size;
  options.limits.regular_only = true;
  return options;
}

}  // namespace

ZoneCache::ZoneCache(std::chrono::nanoseconds settle)
    : zone_files_(regularFilesUpTo(kMaxZoneFileSize, kMaxEntries, settle)),
      archives_(regularFilesUpTo(kMaxZipFileSize, 8, settle)),
      parsed_({kMaxEntries}) {}

std::shared_ptr<const tzif::Zone> ZoneCache::ZoneFile(const std::string& path) {
  const FileCache::Bytes file = zone_files_.Read(path);
  if (!file.whole) return nullptr;
  return parsed(file.bytes, *file.bytes, "");
}

std::shared_ptr<const tzif::Zone> ZoneCache::ZipEntry(const std::string& path,
                                                      std::string_view name) {
  const FileCache::Bytes zip = archives_.Read(path);
  if (!zip.whole) return nullptr;
  const std::optional<std::string_view> entry =
      FindStoredZipEntry(*zip.bytes, name);
  if (!entry) return nullptr;
  // The entry is a view into the archive's bytes, so `zip` must stay in scope until parsing ends.
  return parsed(zip.bytes, *entry, name);
}

std::shared_ptr<const tzif::Zone> ZoneCache::parsed(
    const std::shared_ptr<const std::string>& file, std::string_view bytes,
    std::string_view member) {
  Key key(file.get(), std::string(member));
  if (std::optional<Parsed> kept = parsed_.Find(key)) {
    // A freed buffer's address can be reused by another file's bytes, so a matching key proves
    // nothing until the weak pointer still leads to this very buffer.
    if (kept->file.lock() == file) return kept->zone;
  }
  std::shared_ptr<const tzif::Zone> zone;
  if (std::optional<tzif::Zone> data = tzif::Parse(bytes)) {
    zone = std::make_shared<const tzif::Zone>(std::move(*data));
  }
  // A null zone is kept too, so invalid bytes are not parsed again at each call.
  parsed_.Put(std::move(key), Parsed{file, zone});
  return zone;
}

}  // namespace parley
