#include "store/connection_pool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "util/output.h"

namespace parley {

namespace {

// Besides the busy time-out (busy_timeout_ms_).
constexpr const char* kConnectionPragmas[] = {
    "PRAGMA locking_mode = NORMAL",
    "PRAGMA synchronous = NORMAL",
};

// SQLite's memory statistics take a process-wide mutex on every allocation,
// which serialises all connections; they must be switched off before SQLite
// initialises itself.
void configureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// This SQLite build reads a name starting with "file:" as a URI even without
// SQLITE_OPEN_URI; "./" in front keeps it a plain relative file name.
std::string plainFileName(const std::string& path) {
  if (path.size() >= 5 && path.compare(0, 5, "file:") == 0) {
    return "./" + path;
  }
  return path;
}

// Runs one settings statement; SQLite's pragmas may yield a row.
bool runPragma(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  int rc;
  do {
    rc = sqlite3_step(stmt);
  } while (rc == SQLITE_ROW);
  // The step's failure stays the connection's error after finalize.
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}

}  // namespace

std::string FailureText(sqlite3* db) {
  std::string text = sqlite3_errmsg(db);
  const int code = sqlite3_extended_errcode(db);
  const int primary = code & 0xff;
  if (primary == SQLITE_CANTOPEN ||
      (primary == SQLITE_IOERR && code != SQLITE_IOERR_NOMEM)) {
    text += ": ";
    text += SystemErrorText(sqlite3_system_errno(db));
  }
  return text;
}

ConnectionPool::Connection::~Connection() {
  for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
}

ConnectionPool::Handle::Handle(ConnectionPool* owner,
                               std::unique_ptr<Connection> connection,
                               std::string failure)
    : PoolHandle(&owner->connections_, std::move(connection),
                 std::move(failure)),
      owner_(owner) {}

ConnectionPool::Handle::~Handle() {
  if (connection_ == nullptr) return;
  for (sqlite3_stmt* stmt : used_) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  if (busy_timeout_set_) {
    sqlite3_busy_timeout(connection_->db, owner_->busy_timeout_ms_.load());
  }
  // The base gives the connection back.
}

void ConnectionPool::Handle::SetBusyTimeout(int ms) {
  sqlite3_busy_timeout(connection_->db, ms);
  busy_timeout_set_ = true;
}

namespace {

// The device and inode of the file `db` has open, when the file at its path
// is that file both before and after SQLite says so.
bool openFileIdentity(sqlite3* db, std::uint64_t identity[2]) {
  const char* path = sqlite3_db_filename(db, "main");
  if (path == nullptr || path[0] == '\0') return false;
  struct stat before, after;
  if (::stat(path, &before) != 0) return false;
  int moved = 1;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) !=
          SQLITE_OK ||
      moved != 0) {
    return false;
  }
  if (::stat(path, &after) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino) {
    return false;
  }
  identity[0] = static_cast<std::uint64_t>(before.st_dev);
  identity[1] = static_cast<std::uint64_t>(before.st_ino);
  return true;
}

}  // namespace

StoreState ConnectionPool::Handle::State() {
  Connection& c = *connection_;
  unsigned version = 0;
  if (sqlite3_file_control(c.db, "main", SQLITE_FCNTL_DATA_VERSION,
                           &version) != SQLITE_OK) {
    return StoreState();
  }
  if (c.state_seen && c.state_version == version) return c.state;
  c.state_seen = false;
  if (!c.file_known) {
    if (!openFileIdentity(c.db, c.file)) return StoreState();
    c.file_known = true;
  }
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(c.db, "main", SQLITE_FCNTL_FILE_POINTER, &file) !=
          SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return StoreState();
  }
  // Bytes 18 and 19 are the file format's write and read versions (1: the
  // rollback journal, 2: WAL); 24 to 27 the change counter, big-endian.
  unsigned char header[10];
  if (file->pMethods->xRead(file, header, sizeof header, 18) != SQLITE_OK ||
      header[0] != 1 || header[1] != 1) {
    return StoreState();
  }
  StoreState state;
  state.known = true;
  state.source[0] = c.file[0];
  state.source[1] = c.file[1];
  state.change = (std::uint64_t{header[6]} << 24) |
                 (std::uint64_t{header[7]} << 16) |
                 (std::uint64_t{header[8]} << 8) | std::uint64_t{header[9]};
  c.state = state;
  c.state_version = version;
  c.state_seen = true;
  return state;
}

sqlite3_stmt* ConnectionPool::Handle::Prepare(std::string_view sql,
                                              std::string* failure) {
  auto it = connection_->statements.find(sql);
  if (it == connection_->statements.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(
        connection_->db, sql.data(), static_cast<int>(sql.size()),
        SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK || stmt == nullptr) {
      // A text of white space alone prepares to no statement and no error.
      *failure =
          rc != SQLITE_OK ? FailureText(connection_->db) : "not an error";
      sqlite3_finalize(stmt);
      return nullptr;
    }
    it = connection_->statements.emplace(std::string(sql), stmt).first;
  }
  used_.push_back(it->second);
  return it->second;
}

ConnectionPool::ConnectionPool(std::string path)
    : path_(plainFileName(path)),
      connections_({.max_idle = kMaxIdle},
                   // One still inside a transaction (whose rollback failed)
                   // is closed, which rolls the transaction back.
                   [](const Connection& c) {
                     return sqlite3_get_autocommit(c.db) != 0;
                   }) {
  configureSqliteOnce();
}

ConnectionPool::~ConnectionPool() {
  Close();
  MutexLock lock(&mu_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

namespace {

// The side file's descriptor with the exclusive lock taken; -1 with *held
// set when another process holds it, -1 alone when it cannot be opened.
int lockSideFile(const std::string& lock_path, bool* held) {
  *held = false;
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *held = errno == EWOULDBLOCK;
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string heldLine(const std::string& path, const std::string& lock_path) {
  return "Database file " + path + " is in use by another server (" +
         lock_path + " is locked)";
}

}  // namespace

bool ConnectionPool::Claim() {
  const std::string lock_path = path_ + ".lock";
  bool held = false;
  const int fd = lockSideFile(lock_path, &held);
  if (held) {
    PrintLine(heldLine(path_, lock_path));
    return false;
  }
  if (fd < 0) return true;
  MutexLock lock(&mu_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = fd;
  return true;
}

bool ConnectionPool::Reopen(Handle& h) { return reopen(*h.connection_); }

bool ConnectionPool::reopen(const Connection& c) {
  if (c.generation != connections_.Generation()) return true;
  // SQLite compares the file at the path with the one it has open.
  int moved = 0;
  if (sqlite3_file_control(c.db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) !=
          SQLITE_OK ||
      moved == 0) {
    return false;
  }
  struct stat at_path;
  if (::stat(path_.c_str(), &at_path) != 0) return false;
  // Closes the idle connections, outside every lock of this pool.
  if (!connections_.Renew(c.generation)) return true;
  std::string relock_line;
  {
    MutexLock lock(&mu_);
    // The side file replaced too: its lock is taken anew.
    const std::string lock_path = path_ + ".lock";
    struct stat held_file, side_file;
    if (lock_fd_ >= 0 && ::fstat(lock_fd_, &held_file) == 0 &&
        (::stat(lock_path.c_str(), &side_file) != 0 ||
         side_file.st_dev != held_file.st_dev ||
         side_file.st_ino != held_file.st_ino)) {
      bool held = false;
      const int fd = lockSideFile(lock_path, &held);
      if (fd >= 0) {
        ::close(lock_fd_);
        lock_fd_ = fd;
      } else if (held) {
        relock_line = heldLine(path_, lock_path);
      }
    }
  }
  PrintLine("Database file " + path_ +
            " was replaced while open: reopening it");
  if (!relock_line.empty()) PrintLine(relock_line);
  return true;
}

ConnectionPool::Handle ConnectionPool::Acquire() {
  for (;;) {
    IdlePool<Connection>::Taken taken = connections_.Take({});
    if (taken.idle == nullptr) {
      // The pool sets no limit on the open connections: Take gave the
      // right to open one.
      std::string failure;
      std::unique_ptr<Connection> connection =
          open(taken.generation, &failure);
      if (connection == nullptr) connections_.OpenFailed();
      return Handle(this, std::move(connection), std::move(failure));
    }
    // An idle connection on a file that another has been renamed over is
    // not used again: the pool reopens on the file now at the path. Asking
    // costs a stat of the path, so it is asked now and then only.
    const std::int64_t now =
        std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t due = next_moved_check_.load(std::memory_order_relaxed);
    int moved = 0;
    if (now >= due &&
        next_moved_check_.compare_exchange_strong(
            due,
            now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      kMovedCheck)
                      .count(),
            std::memory_order_relaxed) &&
        sqlite3_file_control(taken.idle->db, "main", SQLITE_FCNTL_HAS_MOVED,
                             &moved) == SQLITE_OK &&
        moved != 0 && reopen(*taken.idle)) {
      connections_.Return(std::move(taken.idle));  // closed: an old one
      continue;
    }
    return Handle(this, std::move(taken.idle), std::string());
  }
}

void ConnectionPool::Close() { connections_.Close(); }

std::size_t ConnectionPool::TEST_IdleCount() { return connections_.IdleCount(); }

std::unique_ptr<ConnectionPool::Connection> ConnectionPool::open(
    std::uint64_t generation, std::string* failure) {
  auto connection = std::make_unique<Connection>();
  connection->generation = generation;
  const int rc = sqlite3_open_v2(
      path_.c_str(), &connection->db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  if (rc != SQLITE_OK) {
    // Without a handle SQLite could not even allocate one.
    *failure = connection->db != nullptr ? FailureText(connection->db)
                                         : sqlite3_errstr(rc);
    return nullptr;  // closes the connection
  }
  for (const char* pragma : kConnectionPragmas) {
    if (!runPragma(connection->db, pragma)) {
      *failure = FailureText(connection->db);
      return nullptr;
    }
  }
  sqlite3_busy_timeout(connection->db, busy_timeout_ms_.load());
  return connection;
}

}  // namespace parley
