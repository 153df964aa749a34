/*
 * Gathers configuration problems as lines of text, so that one run can report several at once.
 * CheckConfig stops early only when the file cannot be opened or decoded, since no later check has
 * values to work on. After that each check appends to the same vector and the next one still runs.
 * The store check is either file tests or one real PostgreSQL connection, and the four page files
 * are then test-read.
 */
#include "chat/config_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "config.h"
#include "store/conninfo.h"
#include "store/pg_connection_pool.h"
#include "store/timing.h"
#include "util/file.h"
#include "util/output.h"

namespace parley {

namespace {

// Purely textual, without touching the disk: "chat.db" gives ".", "/chat.db" gives "/", and
// "/var/chat.db" gives "/var".
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Adds at most one line, as every failed test but the last returns. The directory is tested first,
// so a missing parent is reported as such and not as a missing database file.
void checkDatabaseFile(const std::string& db, std::vector<std::string>* out) {
  const std::string dir = parentOf(db);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    out->push_back("database directory " + dir + ": " + SystemErrorText(errno));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    out->push_back("database directory " + dir + ": " +
                   SystemErrorText(ENOTDIR));
    return;
  }
  if (stat(db.c_str(), &st) != 0) {
    // The server creates the file: its directory must take it.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
      out->push_back("database directory " + dir +
                     " is not writable: " + SystemErrorText(errno));
    }
    // A database file that does not exist yet is no problem in itself.
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    out->push_back("database file " + db + " is not a regular file");
    return;
  }
  if (access(db.c_str(), R_OK | W_OK) != 0) {
    out->push_back("database file " + db +
                   " is not readable and writable: " + SystemErrorText(errno));
  }
  // The rollback journal is made beside the file.
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    out->push_back("database directory " + dir +
                   " is not writable: " + SystemErrorText(errno));
  }
}

void checkDatabaseUrl(const std::string& url, std::vector<std::string>* out) {
  PgConnectionPool::Options options;
  options.max_idle = 0;
  options.max_open = 1;
  PgConnectionPool pool(url, options);
  // Declared after the pool, so the handle is destroyed first, while its pool still exists.
  PgConnectionPool::Handle handle = pool.Acquire();
  if (!handle.ok()) {
    out->push_back("PostgreSQL " + MaskedConninfo(url) + ": " +
                   handle.failure());
  }
}

// Tries the full read first and looks for a reason only when that fails.
void checkPageFile(const char* what, const std::string& path,
                   std::vector<std::string>* out) {
  FileLimits limits;
  limits.regular_only = true;
  if (ReadFile(path, limits).whole) return;
  // Opened again just to learn the cause. O_NONBLOCK keeps the open from hanging on a FIFO that
  // has no writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  std::string why = "not a regular file";
  if (fd < 0) {
    why = SystemErrorText(errno);
  } else {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      why = SystemErrorText(EISDIR);
    } else if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      // The file opens and is regular, so the read itself is what failed.
      why = "read failed";
    }
    close(fd);
  }
  out->push_back(std::string(what) + " " + path + " cannot be read: " + why);
}

}  // namespace

std::vector<std::string> CheckConfig(const std::string& path) {
  std::vector<std::string> problems;
  std::FILE* probe = std::fopen(path.c_str(), "r");
  if (!probe) {
    problems.push_back("open " + path + ": " + SystemErrorText(errno));
    return problems;
  }
  std::fclose(probe);
  ConfigDecodeResult decoded = DecodeConfig(ReadWholeFile(path));
  if (decoded.error) {
    problems.push_back(path + ": " + *decoded.error);
    return problems;
  }
  const Config& config = decoded.config;
  // Both ends are accepted: 0 and 65535 pass, -1 and 65536 are reported.
  if (config.Server.Port < 0 || config.Server.Port > 65535) {
    problems.push_back("server.port " + std::to_string(config.Server.Port) +
                       " is not a port (0 to 65535)");
  }
  const std::int64_t wait = config.Options.LockWaitMilliseconds;
  if (wait < 1 || wait > kMaxLockWaitMs) {
    problems.push_back("options.lockWaitMilliseconds " + std::to_string(wait) +
                       " is not 1 to " + std::to_string(kMaxLockWaitMs) +
                       " (the default " + std::to_string(kLockWait.count()) +
                       " is used)");
  }
  const Config::PathsSection& p = config.Paths;
  // A non-empty URL wins, and the SQLite path is then not checked at all.
  if (p.DatabaseUrl.empty()) {
    checkDatabaseFile(ResolvePath(p.DatabasePath), &problems);
  } else {
    checkDatabaseUrl(p.DatabaseUrl, &problems);
  }
  checkPageFile("page", ResolvePath(p.IndexHtmlPath), &problems);
  checkPageFile("script", ResolvePath(p.IndexJsPath), &problems);
  checkPageFile("style sheet", ResolvePath(p.IndexCssPath), &problems);
  checkPageFile("message template", ResolvePath(p.MessagesHtmlPath), &problems);
  return problems;
}

}  // namespace parley
