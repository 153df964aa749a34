// The handlers of the page files (the chat page, its script and its style
// sheet) and the cache they read through: every request sees the file as it
// is on disk at that moment.
#include "http/page_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "http/reply.h"
#include "http/server.h"

namespace parley {

namespace {

// Beyond this many paths the cache starts over; a server has four.
constexpr std::size_t kMaxEntries = 64;

std::int64_t nanosOf(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void servePageFile(ResponseWriter& w, const char* content_type,
                   const std::string& path) {
  w.Header().Set("Content-Type", content_type);
  w.WriteShared(PageFiles().Read(path));
}

}  // namespace

PageFileCache::PageFileCache(std::chrono::nanoseconds settle)
    : settle_(settle) {}

std::shared_ptr<const std::string> PageFileCache::Read(const std::string& path) {
  struct stat st;
  const bool found = ::stat(path.c_str(), &st) == 0;
  Identity now;
  if (found) {
    now = Identity{st.st_dev, st.st_ino, st.st_size, nanosOf(st.st_mtim),
                   nanosOf(st.st_ctim)};
    MutexLock lock(&mu_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.identity == now) {
      return it->second.bytes;
    }
  }
  Identity read_as;
  bool keep = false;
  std::shared_ptr<const std::string> bytes = readFromDisk(path, &read_as, &keep);
  MutexLock lock(&mu_);
  ++disk_reads_;
  if (keep) {
    if (entries_.size() >= kMaxEntries && !entries_.contains(path)) {
      entries_.clear();
    }
    entries_[path] = Entry{read_as, bytes};
  } else {
    entries_.erase(path);
  }
  return bytes;
}

std::shared_ptr<const std::string> PageFileCache::readFromDisk(
    const std::string& path, Identity* identity, bool* keep) {
  auto content = std::make_shared<std::string>();
  *keep = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  struct stat before;
  const bool regular = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  if (regular && before.st_size > 0) {
    content->reserve(static_cast<std::size_t>(before.st_size));
  }
  char buf[65536];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content->append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      failed = n < 0;
      break;
    }
  }
  struct stat after;
  if (regular && !failed && ::fstat(fd, &after) == 0) {
    *identity = Identity{before.st_dev, before.st_ino, before.st_size,
                         nanosOf(before.st_mtim), nanosOf(before.st_ctim)};
    const Identity after_id{after.st_dev, after.st_ino, after.st_size,
                            nanosOf(after.st_mtim), nanosOf(after.st_ctim)};
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    *keep = *identity == after_id &&
            static_cast<off_t>(content->size()) == after.st_size &&
            nanosOf(wall) - identity->ctime_ns >= settle_.count() &&
            nanosOf(wall) - identity->mtime_ns >= settle_.count();
  }
  ::close(fd);
  return content;
}

std::uint64_t PageFileCache::TEST_DiskReads() {
  MutexLock lock(&mu_);
  return disk_reads_;
}

PageFileCache& PageFiles() {
  static PageFileCache* const cache = new PageFileCache();  // never destroyed
  return *cache;
}

void Server::handleRoot(ResponseWriter& w, Request& r) {
  if (r.path != "/") {
    writePlainErrorReply(w, 404, "404 page not found");
    return;
  }
  servePageFile(w, "text/html", Config.Paths.IndexHtmlPath);
}

void Server::handleJs(ResponseWriter& w, Request&) {
  servePageFile(w, "application/javascript", Config.Paths.IndexJsPath);
}

void Server::handleCss(ResponseWriter& w, Request&) {
  servePageFile(w, "text/css", Config.Paths.IndexCssPath);
}

}  // namespace parley
