// Reading a file whole, and the identity of a file's content as stat shows
// it (device, inode, size and both times to the nanosecond).
#ifndef PARLEY_UTIL_FILE_H_
#define PARLEY_UTIL_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace parley {

// Which file holds which content, as far as stat can tell: equal identities
// name the same file, unchanged unless it was changed twice within one
// tick of the file system's clock.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  static FileIdentity Of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

// What ReadFile may read.
struct FileLimits {
  // A longer file is not read whole.
  std::size_t max_size = std::numeric_limits<std::size_t>::max();
  // Only a regular file is read; opening never blocks (a FIFO is refused).
  bool regular_only = false;
};

// The outcome of reading one file.
struct FileContent {
  // The bytes read: all of them when `whole`, the part read before a
  // failure otherwise ("" when the file could not be opened or was
  // refused).
  std::string bytes;
  // The file was opened and read to its end within `limits`.
  bool whole = false;
  // A whole regular file whose identity was the same before and after the
  // reading, with as many bytes as its size: `bytes` are its content.
  bool stable = false;
  // The identity before the reading; set when `stable`.
  FileIdentity identity;
};

// Reads the file at `path` whole. Never fails otherwise than through the
// fields of the result.
FileContent ReadFile(const std::string& path, const FileLimits& limits = {});

// The whole content of the file at `path`; "" when it cannot be opened, and
// the part read so far when reading fails part-way.
std::string ReadWholeFile(const std::string& path);

}  // namespace parley

#endif  // PARLEY_UTIL_FILE_H_
