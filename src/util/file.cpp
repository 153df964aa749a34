/*
 * Opens a file, notes its stat identity, reads it to the end in blocks of up to 64 KiB, then takes
 * the identity again to tell whether the content held still. A failure shows only in the flags of
 * the result, so a caller that takes just the bytes cannot tell a part from the whole.
 */
#include "util/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace parley {

namespace {

std::int64_t nanosOf(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

FileIdentity FileIdentity::Of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, nanosOf(st.st_mtim),
                      nanosOf(st.st_ctim)};
}

FileContent ReadFile(const std::string& path, const FileLimits& limits) {
  FileContent content;
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_CLOEXEC |
                            (limits.regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return content;
  struct stat before;
  const bool regular = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  if (regular ? static_cast<std::uint64_t>(before.st_size) > limits.max_size
              : limits.regular_only) {
    ::close(fd);
    return content;
  }
  if (regular && before.st_size > 0) {
    content.bytes.reserve(static_cast<std::size_t>(before.st_size));
  }
  char buf[65536];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // The size from fstat may be outdated by now, and a pipe has no useful one, so the limit is
      // checked again per block. The block that would cross it is dropped whole.
      if (content.bytes.size() + static_cast<std::size_t>(n) >
          limits.max_size) {
        failed = true;
        break;
      }
      content.bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      // A signal came before any byte was read; nothing is lost by trying again.
      continue;
    } else {
      failed = n < 0;
      break;
    }
  }
  content.whole = !failed;
  struct stat after;
  if (regular && !failed && ::fstat(fd, &after) == 0) {
    content.identity = FileIdentity::Of(before);
    content.stable =
        content.identity == FileIdentity::Of(after) &&
        static_cast<off_t>(content.bytes.size()) == after.st_size;
  }
  ::close(fd);
  return content;
}

std::string ReadWholeFile(const std::string& path) {
  return ReadFile(path).bytes;
}

}  // namespace parley
