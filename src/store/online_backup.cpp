/*
 * Runs as a straight sequence: open the source, create an empty partial file, step the backup
 * until it is done or given up, close the copy, sync it, rename it. One result code carries the
 * outcome of the step loop to the code after it. Each failure once the partial file is open as a
 * database removes that file and returns through one helper, which keeps the counters gathered so
 * far.
 */
#include "store/online_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "util/output.h"

namespace parley {

namespace {

struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close_v2(db); }
};

// A failed open can leave no handle at all, and then only the result code can be put into words.
std::string errorOf(sqlite3* db, int rc) {
  return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

// Makes `path` durable: fsync of the file, or of a directory.
bool syncPath(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// "a/b.db" gives "a", "/b.db" gives "/", and a bare "b.db" gives ".".
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

BackupResult BackupDatabase(
    const std::string& source, const std::string& dest,
    const BackupOptions& options,
    const std::function<void(int remaining, int total)>& progress) {
  BackupResult result;
  auto fail = [&result](std::string what) {
    result.ok = false;
    result.error = std::move(what);
    return result;
  };

  Connection from;
  int rc =
      sqlite3_open_v2(source.c_str(), &from.db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    return fail(source + ": " + errorOf(from.db, rc));
  }
  // Locks are waited for here, between steps, not inside SQLite.
  sqlite3_busy_timeout(from.db, 0);

  const std::string partial = dest + ".partial";
  // A leftover of an earlier run has to go first, since O_EXCL below refuses an existing name.
  std::remove(partial.c_str());
  // The copy holds every user's address: readable by its owner alone.
  const int fd =
      open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(partial + ": " + SystemErrorText(errno));
  close(fd);
  Connection to;
  rc = sqlite3_open_v2(partial.c_str(), &to.db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    std::remove(partial.c_str());
    return fail(partial + ": " + errorOf(to.db, rc));
  }

  sqlite3_backup* backup = sqlite3_backup_init(to.db, "main", from.db, "main");
  if (backup == nullptr) {
    const std::string why = sqlite3_errmsg(to.db);
    std::remove(partial.c_str());
    return fail(why);
  }
  int pages = options.pages_per_step > 0 ? options.pages_per_step : 1;
  int last_remaining = -1;
  // The clock's epoch stands for "not busy"; any step that gets past the locks resets it, so only
  // an unbroken run of busy steps counts towards the limit.
  auto busy_since = std::chrono::steady_clock::time_point();
  for (;;) {
    rc = sqlite3_backup_step(backup, pages);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      const auto now = std::chrono::steady_clock::now();
      if (busy_since == std::chrono::steady_clock::time_point()) {
        busy_since = now;
      } else if (now - busy_since >= options.busy_give_up) {
        break;
      }
      ++result.busy_retries;
      std::this_thread::sleep_for(options.busy_pause);
      continue;
    }
    busy_since = std::chrono::steady_clock::time_point();
    if (rc != SQLITE_OK && rc != SQLITE_DONE) break;
    ++result.steps;
    const int remaining = sqlite3_backup_remaining(backup);
    const int total = sqlite3_backup_pagecount(backup);
    if (progress) progress(remaining, total);
    if (rc == SQLITE_DONE) break;
    // Started over: the source changed between two steps.
    if (last_remaining >= 0 && remaining >= last_remaining) {
      ++result.restarts;
      // Doubling stops before int can overflow; a negative count makes SQLite copy all remaining
      // pages in one step.
      pages = pages > (1 << 29) ? -1 : pages * 2;
    }
    last_remaining = remaining;
  }
  // Read before the finish call, which frees the backup object.
  result.pages = sqlite3_backup_pagecount(backup);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    const std::string why =
        rc == SQLITE_BUSY || rc == SQLITE_LOCKED
            ? std::string(sqlite3_errstr(rc)) + ": the source stayed locked"
            : std::string(sqlite3_errstr(rc));
    std::remove(partial.c_str());
    return fail(why);
  }
  // The copy must not depend on a journal left beside it.
  rc = sqlite3_close_v2(to.db);
  // Keeps the destructor from closing the same handle again.
  to.db = nullptr;
  if (rc != SQLITE_OK) {
    std::remove(partial.c_str());
    return fail(partial + ": " + sqlite3_errstr(rc));
  }
  if (!syncPath(partial, O_RDONLY)) {
    const std::string why = SystemErrorText(errno);
    std::remove(partial.c_str());
    return fail(partial + ": fsync: " + why);
  }
  if (std::rename(partial.c_str(), dest.c_str()) != 0) {
    const std::string why = SystemErrorText(errno);
    std::remove(partial.c_str());
    return fail(dest + ": " + why);
  }
  // Makes the rename itself durable; the copy is already in place, so the outcome does not change
  // the result.
  syncPath(directoryOf(dest), O_RDONLY | O_DIRECTORY);
  result.ok = true;
  return result;
}

}  // namespace parley
