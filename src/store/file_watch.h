// FileWatch: tells, without a read transaction, that nothing has written the
// database file since a read of it, so that a poll of an unchanged file
// costs no lock of the file and no read of its header.
#ifndef PARLEY_STORE_FILE_WATCH_H_
#define PARLEY_STORE_FILE_WATCH_H_

#include <cstdint>
#include <optional>
#include <string>

#include "store/store_state.h"
#include "util/mutex.h"

namespace parley {

// The kernel's notifications (inotify) of the file at `path` and of the
// names in its directory: every write to the file, by any process of this
// machine, is queued before the write returns, so before the commit it
// belongs to ends; so is a file renamed over the path. Each queued event
// moves the generation. A read records the state it found with the
// generation taken before it began; that state holds while the generation
// has not moved and the file the watch is on is the state's file.
//
// Not used (Before and Unchanged give nullopt) when inotify cannot be had,
// or when the file lies on a file system that may be written from
// elsewhere (a network one: only the local writes would be seen). Owned by
// Database. Thread-safe: mu_ is a leaf lock, held while the queue is read
// (one non-blocking read when nothing happened).
class FileWatch {
 public:
  explicit FileWatch(std::string path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // The generation now, for a read transaction about to begin.
  std::optional<std::uint64_t> Before() EXCLUDES(mu_);
  // A read that began at `before` found `state`.
  void Read(std::uint64_t before, const StoreState& state) EXCLUDES(mu_);
  // The state recorded last, when it still holds.
  std::optional<StoreState> Unchanged() EXCLUDES(mu_);
  // Whether the watch is used (for tests).
  bool TEST_Usable() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return usable_;
  }

 private:
  // Reads what is queued, watching the file anew after its name changed.
  // False when the watch cannot be used.
  bool drainLocked() REQUIRES(mu_);
  bool watchFileLocked() REQUIRES(mu_);

  const std::string path_;
  std::string name_;  // the file's name in its directory
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int file_wd_ GUARDED_BY(mu_) = -1;
  bool usable_ GUARDED_BY(mu_) = false;
  bool rewatch_ GUARDED_BY(mu_) = true;  // the file's watch is to be made
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::uint64_t watched_[2] GUARDED_BY(mu_) = {0, 0};  // device, inode
  StoreState kept_ GUARDED_BY(mu_);
  std::uint64_t kept_generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace parley

#endif  // PARLEY_STORE_FILE_WATCH_H_
