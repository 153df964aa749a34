/*
 * Turns inotify events on a file and its directory into a generation number that dates a stored
 * state. A caller takes the number from Before, reads the database, then passes both to Read;
 * Unchanged later returns that state only if the number has not moved and the device and inode
 * still match. Before and Unchanged both drain the queue first, so pending events count before any
 * comparison.
 */
#include "store/file_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace parley {

namespace {

// File systems whose every write passes through this machine's kernel.
bool localFileSystem(const std::string& dir) {
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x794C7630:  // overlayfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
      return true;
    default:
      return false;
  }
}

constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kDirectoryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

FileWatch::FileWatch(std::string path) : path_(std::move(path)) {
  // "/a/b.db" splits into "/a" and "b.db", "/b.db" into "/" and "b.db", and a bare "b.db" is
  // looked up in ".".
  const std::size_t slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path_.substr(0, slash);
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  MutexLock lock(&mu_);
  if (!localFileSystem(dir)) return;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  if (::inotify_add_watch(fd_, dir.c_str(), kDirectoryEvents) < 0) return;
  usable_ = true;
}

FileWatch::~FileWatch() {
  MutexLock lock(&mu_);
  if (fd_ >= 0) ::close(fd_);
}

bool FileWatch::watchFileLocked() {
  const int wd = ::inotify_add_watch(fd_, path_.c_str(), kFileEvents);
  if (wd < 0) return false;  // no file yet: tried again next time
  // inotify returns the same number for an inode already watched, so a different one means another
  // file. The IN_IGNORED this removal queues carries the old number and does not set rewatch_
  // again.
  if (file_wd_ >= 0 && file_wd_ != wd) ::inotify_rm_watch(fd_, file_wd_);
  file_wd_ = wd;
  // A file put at the path between the watch and this look is named by an
  // event of the directory, which makes the watch anew.
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return false;
  watched_[0] = static_cast<std::uint64_t>(st.st_dev);
  watched_[1] = static_cast<std::uint64_t>(st.st_ino);
  rewatch_ = false;
  return true;
}

bool FileWatch::drainLocked() {
  if (!usable_) return false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      usable_ = false;
      return false;
    }
    // Moves once per filled buffer, whatever its events name: an unrelated file in the directory
    // costs a needless read, never a stale answer.
    ++generation_;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // After an overflow events are lost, perhaps a rename among them, so the file is watched
      // anew as if its name had changed.
      if ((event->mask & IN_Q_OVERFLOW) != 0 ||
          (event->wd == file_wd_ &&
           (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) ||
          (event->wd != file_wd_ && event->len > 0 &&
           std::strcmp(event->name, name_.c_str()) == 0)) {
        rewatch_ = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return !rewatch_ || watchFileLocked();
}

std::optional<std::uint64_t> FileWatch::Before() {
  MutexLock lock(&mu_);
  if (!drainLocked()) return std::nullopt;
  return generation_;
}

void FileWatch::Read(std::uint64_t before, const StoreState& state) {
  if (!state.known) return;
  MutexLock lock(&mu_);
  // A slow reader that began at 5 cannot displace a state kept at 7; one that also began at 7 can.
  if (!kept_.known || before >= kept_generation_) {
    kept_ = state;
    kept_generation_ = before;
  }
}

std::optional<StoreState> FileWatch::Unchanged() {
  MutexLock lock(&mu_);
  if (!drainLocked() || !kept_.known || kept_generation_ != generation_ ||
      kept_.source[0] != watched_[0] || kept_.source[1] != watched_[1]) {
    return std::nullopt;
  }
  return kept_;
}

}  // namespace parley
