/*
 * Serves a file's bytes from memory while a fresh stat still matches the identity stored with
 * them. On a mismatch or a failed stat the file goes through ReadFile, and the result is stored
 * only if it is stable and old enough. The cache and its callers share one immutable string.
 */
#include "util/file_cache.h"

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <utility>

namespace parley {

namespace {

std::int64_t wallClockNanos() {
  struct timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  return static_cast<std::int64_t>(wall.tv_sec) * 1000000000 + wall.tv_nsec;
}

}  // namespace

FileCache::FileCache() : FileCache(Options()) {}

FileCache::FileCache(Options options)
    : options_(std::move(options)),
      settle_ns_(options_.settle.count()),
      now_ns_(options_.now_ns ? options_.now_ns : wallClockNanos),
      entries_({options_.max_entries}) {}

FileCache::Bytes FileCache::Read(const std::string& path) {
  reads_.fetch_add(1, std::memory_order_relaxed);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    std::optional<Entry> kept = entries_.Find(path);
    if (kept && kept->identity == FileIdentity::Of(st)) {
      return Bytes{std::move(kept->bytes), true};
    }
  }
  FileContent content = ReadFile(path, options_.limits);
  const std::int64_t wall = now_ns_();
  const std::int64_t settle = settle_ns_.load(std::memory_order_relaxed);
  // With settle at two seconds, a file changed 1.5 seconds ago is returned but not kept; a time
  // ahead of the clock gives a negative age, so it is not kept either.
  const bool keep = content.stable &&
                    wall - content.identity.ctime_ns >= settle &&
                    wall - content.identity.mtime_ns >= settle;
  Bytes read{std::make_shared<const std::string>(std::move(content.bytes)),
             content.whole};
  ++disk_reads_;
  if (keep) {
    entries_.Put(path, Entry{content.identity, read.bytes});
  } else {
    entries_.Erase(path);
  }
  return read;
}

}  // namespace parley
