// The SQLite anchor of the benchmark run: the server's own statements, with
// the server's connection settings, run straight on SQLite with nothing in
// between, so that the run can say how far the server is from the best the
// machine can do with the same store. Prints "key=value" lines.
//
// Modes (first argument), each on the file given by --db:
//   fill N       creates the server's tables, makes sure the 50 sender
//                addresses exist (40 of them with a user row), replaces
//                every message by N new ones, in one transaction.
//   list         the listing query stepping every row, each row formatted
//                into the message page's fragment with the time shown in
//                --zone; median milliseconds over --seconds.
//   list-threads the same on --threads connections at once; listings/s.
//   count        the count over the listing's join; median milliseconds.
//   insert       the autocommit insert loop on --connections connections at
//                once for --seconds; inserts/s and failed statements.
//   lookups      one name look-up per address of --sources (A.B.C.D/N),
//                all under one lock; median milliseconds for the set.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chat/message_page.h"
#include "store/message.h"
#include "store/statements.h"
#include "zones/timestamp.h"
#include "zones/zone_cache.h"
#include "zones/zone_lookup.h"

namespace {

using Clock = std::chrono::steady_clock;

// The server's own statement texts (store/statements.h, null-terminated
// literals), and the count over the listing's join that the server's count
// is measured against.
const char* const kSqlCreateMessages = parley::kSqlCreateMessages.data();
const char* const kSqlCreateUsers = parley::kSqlCreateUsers.data();
const char* const kSqlMessageAdd = parley::kSqlMessageAdd.data();
const char* const kSqlMessagesGet = parley::kSqlMessagesGet.data();
const char* const kSqlUserNameGet = parley::kSqlUserNameGet.data();
constexpr const char* kSqlMessagesCount =
    "SELECT count(*) FROM messages "
    "LEFT JOIN users ON messages.ip_address = users.ip_address";

constexpr const char* kPragmas[] = {
    "PRAGMA busy_timeout = 5000",
    "PRAGMA locking_mode = NORMAL",
    "PRAGMA synchronous = NORMAL",
};

struct Options {
  std::string mode;
  std::string db;
  long count = 0;
  double seconds = 3;
  int threads = 1;
  int connections = 1;
  std::string zone = "America/New_York";
  std::string sources = "127.0.0.10/200";
};

[[noreturn]] void die(const char* what, sqlite3* db = nullptr) {
  std::fprintf(stderr, "raw_sqlite: %s%s%s\n", what, db ? ": " : "",
               db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

Options parseOptions(int argc, char** argv) {
  if (argc < 2) die("mode missing");
  Options o;
  o.mode = argv[1];
  int i = 2;
  if (o.mode == "fill") {
    if (argc < 3) die("fill needs a count");
    o.count = std::atol(argv[2]);
    i = 3;
  }
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) die("value missing");
    const char* v = argv[++i];
    if (a == "--db") o.db = v;
    else if (a == "--seconds") o.seconds = std::atof(v);
    else if (a == "--threads") o.threads = std::atoi(v);
    else if (a == "--connections") o.connections = std::atoi(v);
    else if (a == "--zone") o.zone = v;
    else if (a == "--sources") o.sources = v;
    else die("unknown option");
  }
  if (o.db.empty()) die("--db missing");
  return o;
}

// A connection opened as the server opens its own, or nullptr with the
// failure in *failure (the settings can find the file locked).
sqlite3* tryOpenConnection(const std::string& path, std::string* failure) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                          SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    *failure = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  for (const char* pragma : kPragmas) {
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
      *failure = sqlite3_errmsg(db);
      sqlite3_close(db);
      return nullptr;
    }
  }
  return db;
}

sqlite3* openConnection(const std::string& path) {
  std::string failure;
  sqlite3* db = tryOpenConnection(path, &failure);
  if (db == nullptr) {
    std::fprintf(stderr, "raw_sqlite: open: %s\n", failure.c_str());
    std::exit(1);
  }
  return db;
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    die("prepare", db);
  }
  return stmt;
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    die(sql, db);
  }
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::string> addresses(const std::string& range) {
  std::size_t slash = range.find('/');
  unsigned a, b, c, d;
  if (std::sscanf(range.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
    die("bad --sources");
  }
  const long n = slash == std::string::npos ? 1 : std::atol(range.c_str() + slash + 1);
  std::uint32_t base = (a << 24) | (b << 16) | (c << 8) | d;
  std::vector<std::string> out;
  for (long i = 0; i < n; ++i) {
    std::uint32_t x = base + static_cast<std::uint32_t>(i);
    out.push_back(std::to_string(x >> 24) + "." + std::to_string((x >> 16) & 255) +
                  "." + std::to_string((x >> 8) & 255) + "." +
                  std::to_string(x & 255));
  }
  return out;
}

std::string textColumn(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

int runFill(const Options& o) {
  sqlite3* db = openConnection(o.db);
  exec(db, kSqlCreateMessages);
  exec(db, kSqlCreateUsers);
  exec(db, "BEGIN");
  sqlite3_stmt* user = prepare(
      db,
      "INSERT INTO users (username, ip_address) SELECT ?1, ?2 "
      "WHERE NOT EXISTS (SELECT 1 FROM users WHERE ip_address = ?2)");
  const std::vector<std::string> senders = addresses("127.0.3.1/50");
  for (int i = 0; i < 40; ++i) {
    const std::string name = "sender" + std::to_string(i + 1);
    sqlite3_bind_text(user, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(user, 2, senders[i].c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(user) != SQLITE_DONE) die("user", db);
    sqlite3_reset(user);
  }
  sqlite3_finalize(user);
  exec(db, "DELETE FROM messages");
  sqlite3_stmt* add = prepare(
      db,
      "INSERT INTO messages (ip_address, content, created_at) "
      "VALUES (?, ?, datetime('now', ?))");
  for (long i = 0; i < o.count; ++i) {
    const std::string content =
        "Message " + std::to_string(i) +
        " of the bench run: <b>bold</b> & 'quoted' \"text\", some more words.";
    const std::string age = std::to_string(i - o.count) + " seconds";
    sqlite3_bind_text(add, 1, senders[i % senders.size()].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 2, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 3, age.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(add) != SQLITE_DONE) die("message", db);
    sqlite3_reset(add);
  }
  sqlite3_finalize(add);
  exec(db, "COMMIT");
  sqlite3_close(db);
  std::printf("filled=%ld\n", o.count);
  return 0;
}

// One listing with every row formatted as the message page formats it.
// Returns the number of rows.
long listAndFormat(sqlite3* db, sqlite3_stmt* stmt, const parley::Zone& zone,
                   std::string* out) {
  (void)db;
  out->clear();
  parley::Message m;
  long rows = 0;
  std::string_view* const fields[] = {&m.Id, &m.SenderIp, &m.Content,
                                      &m.Timestamp, &m.SenderUsername};
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (std::string_view* f : fields) *f = std::string_view();
    std::string id;
    for (int c = 0; c < 5; ++c) {
      const int type = sqlite3_column_type(stmt, c);
      if (type == SQLITE_NULL) break;
      if (c == 0) {
        id = std::to_string(sqlite3_column_int64(stmt, 0));
        *fields[0] = id;
      } else {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        *fields[c] = std::string_view(
            reinterpret_cast<const char*>(text),
            static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
      }
    }
    parley::AppendMessageFragment(
        out, m, parley::TimeStringToTimeInLocation(m.Timestamp, zone));
    ++rows;
  }
  sqlite3_reset(stmt);
  return rows;
}

int runList(const Options& o) {
  sqlite3* db = openConnection(o.db);
  sqlite3_stmt* stmt = prepare(db, kSqlMessagesGet);
  parley::ZoneCache zones;
  const parley::Zone zone = parley::TimezoneToLocation(o.zone, zones);
  std::string out;
  std::vector<double> times;
  long rows = 0;
  const Clock::time_point start = Clock::now();
  while ((msSince(start) < o.seconds * 1000 && times.size() < 2000) ||
         times.size() < 3) {
    const Clock::time_point t = Clock::now();
    rows = listAndFormat(db, stmt, zone, &out);
    times.push_back(msSince(t));
  }
  std::printf("rows=%ld\nbytes=%zu\nruns=%zu\nmedian_ms=%.6g\nus_per_row=%.6g\n",
              rows, out.size(), times.size(), median(times),
              rows ? median(times) * 1000 / rows : 0.0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return 0;
}

int runListThreads(const Options& o) {
  std::atomic<long> listings{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&] {
      sqlite3* db = openConnection(o.db);
      sqlite3_stmt* stmt = prepare(db, kSqlMessagesGet);
      parley::ZoneCache zones;
      const parley::Zone zone = parley::TimezoneToLocation(o.zone, zones);
      std::string out;
      long done = 0;
      while (msSince(start) < o.seconds * 1000) {
        listAndFormat(db, stmt, zone, &out);
        ++done;
      }
      listings += done;
      sqlite3_finalize(stmt);
      sqlite3_close(db);
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = msSince(start) / 1000;
  std::printf("threads=%d\nlistings=%ld\nper_second=%.6g\n", o.threads,
              listings.load(), listings / elapsed);
  return 0;
}

int runCount(const Options& o) {
  sqlite3* db = openConnection(o.db);
  sqlite3_stmt* stmt = prepare(db, kSqlMessagesCount);
  std::vector<double> times;
  long long count = 0;
  const Clock::time_point start = Clock::now();
  while ((msSince(start) < o.seconds * 1000 && times.size() < 5000) ||
         times.size() < 3) {
    const Clock::time_point t = Clock::now();
    if (sqlite3_step(stmt) != SQLITE_ROW) die("count", db);
    count = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    times.push_back(msSince(t));
  }
  std::printf("count=%lld\nmedian_ms=%.6g\n", count, median(times));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return 0;
}

int runInsert(const Options& o) {
  {
    sqlite3* db = openConnection(o.db);
    exec(db, kSqlCreateMessages);
    exec(db, kSqlCreateUsers);
    sqlite3_close(db);
  }
  std::atomic<long> ok{0}, failed{0};
  std::mutex first_failure_mu;
  std::string first_failure;
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      // Writers that open at once can find the file locked while reading
      // its schema: that counts as a failed statement, and the connection
      // is opened again.
      std::string why;
      sqlite3* db = nullptr;
      while (db == nullptr && msSince(start) < o.seconds * 1000) {
        db = tryOpenConnection(o.db, &why);
        if (db == nullptr) {
          ++failed;
          std::lock_guard<std::mutex> lock(first_failure_mu);
          if (first_failure.empty()) first_failure = why;
        }
      }
      if (db == nullptr) return;
      sqlite3_stmt* stmt = nullptr;
      while (sqlite3_prepare_v3(db, kSqlMessageAdd, -1, SQLITE_PREPARE_PERSISTENT,
                                &stmt, nullptr) != SQLITE_OK) {
        ++failed;  // the schema could not be read: the file was locked
        if (msSince(start) >= o.seconds * 1000) {
          sqlite3_close(db);
          return;
        }
      }
      const std::string ip = "127.0.4." + std::to_string(c + 1);
      long n = 0;
      while (msSince(start) < o.seconds * 1000) {
        const std::string content = "raw insert " + std::to_string(n++);
        sqlite3_bind_text(stmt, 1, ip.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, content.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(stmt) == SQLITE_DONE) {
          ++ok;
        } else {
          ++failed;
          std::lock_guard<std::mutex> lock(first_failure_mu);
          if (first_failure.empty()) first_failure = sqlite3_errmsg(db);
        }
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
      }
      sqlite3_finalize(stmt);
      sqlite3_close(db);
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = msSince(start) / 1000;
  std::printf("connections=%d\ninserts=%ld\nfailed=%ld\nper_second=%.6g\n",
              o.connections, ok.load(), failed.load(), ok / elapsed);
  if (!first_failure.empty()) std::printf("first_failure=%s\n", first_failure.c_str());
  return 0;
}

int runLookups(const Options& o) {
  sqlite3* db = openConnection(o.db);
  sqlite3_stmt* stmt = prepare(db, kSqlUserNameGet);
  const std::vector<std::string> ips = addresses(o.sources);
  std::mutex mu;  // the server's lock, held for the whole walk
  std::vector<double> times;
  std::vector<std::string> names(ips.size());
  const Clock::time_point start = Clock::now();
  while ((msSince(start) < o.seconds * 1000 && times.size() < 5000) ||
         times.size() < 3) {
    const Clock::time_point t = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mu);
      for (std::size_t i = 0; i < ips.size(); ++i) {
        sqlite3_bind_text(stmt, 1, ips[i].c_str(), -1, SQLITE_STATIC);
        names[i] = sqlite3_step(stmt) == SQLITE_ROW ? textColumn(stmt, 0) : "";
        sqlite3_reset(stmt);
      }
    }
    times.push_back(msSince(t));
  }
  long found = 0;
  for (const std::string& n : names) found += !n.empty();
  std::printf("lookups=%zu\nfound=%ld\nmedian_ms=%.6g\n", ips.size(), found,
              median(times));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  alarm(static_cast<unsigned>(o.seconds) + 120);  // bounded whatever happens
  // As the server does before its first connection.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (o.mode == "fill") return runFill(o);
  if (o.mode == "list") return runList(o);
  if (o.mode == "list-threads") return runListThreads(o);
  if (o.mode == "count") return runCount(o);
  if (o.mode == "insert") return runInsert(o);
  if (o.mode == "lookups") return runLookups(o);
  die("unknown mode");
}
