#include "util/file_cache.h"

#include <sys/stat.h>

#include <ctime>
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
      now_ns_(options_.now_ns ? options_.now_ns : wallClockNanos) {}

FileCache::Bytes FileCache::Read(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    const FileIdentity now = FileIdentity::Of(st);
    MutexLock lock(&mu_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.identity == now) {
      return Bytes{it->second.bytes, true};
    }
  }
  FileContent content = ReadFile(path, options_.limits);
  const std::int64_t wall = now_ns_();
  const std::int64_t settle = settle_ns_.load(std::memory_order_relaxed);
  const bool keep = content.stable &&
                    wall - content.identity.ctime_ns >= settle &&
                    wall - content.identity.mtime_ns >= settle;
  Bytes read{std::make_shared<const std::string>(std::move(content.bytes)),
             content.whole};
  MutexLock lock(&mu_);
  ++disk_reads_;
  if (keep) {
    if (entries_.size() >= options_.max_entries && !entries_.contains(path)) {
      entries_.clear();
    }
    entries_[path] = Entry{content.identity, read.bytes};
  } else {
    entries_.erase(path);
  }
  return read;
}

std::uint64_t FileCache::TEST_DiskReads() {
  MutexLock lock(&mu_);
  return disk_reads_;
}

}  // namespace parley
