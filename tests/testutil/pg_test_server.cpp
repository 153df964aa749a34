/*
 * Provides the tests with a PostgreSQL server, databases on it and connections to them. Shared()
 * settles once per process which server is used: the one PARLEY_PG_DIR names, or one that Start()
 * launches through scripts/postgres.sh in a new directory. The script's results are read from
 * files in the server's directory, such as url and unavailable. NewDatabase() returns a connection
 * string for a PgSide to open. An owned server is stopped and its directory deleted; on a borrowed
 * one the databases made here are dropped at exit.
 */
#include "testutil/pg_test_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace parley::test {

namespace {

// Wraps `text` in single quotes, in which the shell expands nothing. A quote inside closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs scripts/postgres.sh with `args`; returns its exit status and puts
// what it printed (both streams) in *output.
int postgresScript(const std::string& args, std::string* output) {
  // `args` is passed to the shell as it stands, so callers must quote the paths they put in it.
  const std::string command =
      shellQuoted(std::string(PARLEY_SOURCE_DIR) + "/scripts/postgres.sh") + " " +
      args + " 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  output->clear();
  char buffer[4096];
  std::size_t n;
  // Reading to the end before pclose lets the script finish writing; closing the pipe early could
  // kill it in the middle of its work.
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output->append(buffer, n);
  }
  const int status = pclose(pipe);
  // A script ended by a signal has no exit status and gives -1, like one that could not be run.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that is missing or cannot be opened reads as an empty string, which callers take to mean
// that the script did not write it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Unsets every PG* variable of the environment (libpq's defaults).
void clearLibpqEnvironment() {
  // The names are copied first because unsetenv changes the array being walked. "PGHOST=/tmp"
  // yields PGHOST; PARLEY_PG_DIR begins with "PA" and so stays for Shared() to read.
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.substr(0, 2) != "PG") continue;
    names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

// The databases this process made, dropped when it exits: a run makes one
// per test, each several megabytes, and the server outlives the tests.
std::mutex made_mu;
std::vector<std::pair<std::string, std::string>> made;  // (server url, name)

void dropMadeDatabases() {
  std::lock_guard<std::mutex> lock(made_mu);
  for (const auto& [url, name] : made) {
    // Connects with the server's own string, not the test database's, since a session cannot drop
    // the database it is in. FORCE ends sessions still open there, which would otherwise make the
    // drop fail. A server that cannot be reached is passed over.
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) == CONNECTION_OK) {
      PQclear(PQexec(conn, ("DROP DATABASE IF EXISTS " + name +
                            " WITH (FORCE)").c_str()));
    }
    PQfinish(conn);
  }
  made.clear();
}

}  // namespace

PgTestServer::PgTestServer(std::string dir, std::string url, bool owned)
    : dir_(std::move(dir)), url_(std::move(url)), owned_(owned) {}

PgTestServer::~PgTestServer() {
  if (!owned_) return;
  // The server has to be down before its directory goes. The error_code overload reports a failed
  // removal without throwing from the destructor.
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Launches a server in `dir` and returns its owner, or null with *reason set. A failure deletes
// `dir` with all it holds, so pass a directory that can be lost. The PG* variables are removed for
// the whole process, so that they cannot alter later connections.
std::unique_ptr<PgTestServer> PgTestServer::Start(const std::string& dir,
                                                  std::string* reason,
                                                  bool fast) {
  clearLibpqEnvironment();
  std::string output;
  const int status = postgresScript(
      "start " + shellQuoted(dir) + (fast ? " --fast" : "") + " --skip-missing",
      &output);
  const std::string url = trimmed(readFile(dir + "/url"));
  // Success takes both a zero exit status and a url file with text in it.
  if (status != 0 || url.empty()) {
    // Read before the directory is removed below. The script's own explanation is preferred to its
    // raw output.
    const std::string unavailable = trimmed(readFile(dir + "/unavailable"));
    *reason = !unavailable.empty()
                  ? unavailable
                  : "the PostgreSQL server did not start: " + output;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return nullptr;
  }
  return std::unique_ptr<PgTestServer>(new PgTestServer(dir, url, true));
}

// The lock is held during the attempt, so threads that call meanwhile wait for its outcome. The
// server belongs to the static pointer and is destroyed at process exit; callers must not delete
// it. *reason is written only when null is returned.
PgTestServer* PgTestServer::Shared(std::string* reason) {
  static std::mutex mu;
  static std::unique_ptr<PgTestServer> server;
  static std::string why;
  static bool tried = false;
  std::lock_guard<std::mutex> lock(mu);
  if (!tried) {
    // Set before the attempt, so a failure is not retried and later callers get the same reason.
    tried = true;
    clearLibpqEnvironment();
    const char* dir = std::getenv("PARLEY_PG_DIR");
    if (dir != nullptr && *dir != '\0') {
      const std::string url = trimmed(readFile(std::string(dir) + "/url"));
      if (!url.empty()) {
        // Passing false marks the server as borrowed: Stop() and Restart() refuse to act on it,
        // and the destructor leaves it running.
        server.reset(new PgTestServer(dir, url, false));
      } else {
        why = trimmed(readFile(std::string(dir) + "/unavailable"));
        if (why.empty()) {
          why = std::string("no server in ") + dir +
                " (the test postgres_start starts it)";
        }
      }
    } else {
      // A writable array, because mkdtemp replaces the X's in place. It creates the directory with
      // mode 0700, which the chmod below widens.
      char pattern[] = "/tmp/parley_pg_XXXXXX";
      if (mkdtemp(pattern) == nullptr) {
        why = "mkdtemp failed";
      } else {
        // The server's user must reach its data directory inside.
        chmod(pattern, 0755);
        server = Start(pattern, &why);
      }
    }
  }
  if (server == nullptr) *reason = why;
  return server.get();
}

std::string PgTestServer::NewDatabase() {
  static std::atomic<int> counter{0};
  // The process id separates test processes that share a server, and the counter separates
  // databases within one: process 4242 makes test_4242_1, then test_4242_2. Such names need no
  // quoting in SQL.
  const std::string name = "test_" + std::to_string(getpid()) + "_" +
                           std::to_string(++counter);
  PgSide side(url_);
  side.Exec("CREATE DATABASE " + name);
  if (!owned_) {  // an owned server's directory goes with it
    std::lock_guard<std::mutex> lock(made_mu);
    // The list is empty only before the first entry, as nothing but the exit handler clears it, so
    // the handler is registered once.
    if (made.empty()) std::atexit(dropMadeDatabases);
    made.emplace_back(url_, name);
  }
  return url_ + " dbname=" + name;
}

bool PgTestServer::Stop() {
  if (!owned_) return false;
  std::string output;
  return postgresScript("stop " + shellQuoted(dir_), &output) == 0;
}

bool PgTestServer::Restart() {
  if (!owned_) return false;
  std::string output;
  return postgresScript("restart " + shellQuoted(dir_), &output) == 0;
}

int PgTestServer::Pid() const {
  // The first line of postmaster.pid is the server's process id, and atoi stops at its end. A
  // missing file gives 0.
  const std::string pid_file = readFile(dir_ + "/data/postmaster.pid");
  return std::atoi(pid_file.c_str());
}

int PgTestServer::Port() const {
  return std::atoi(readFile(dir_ + "/port").c_str());
}

void ReportPostgresSkipped(const std::string& reason) {
  static std::once_flag once;
  std::call_once(once, [&reason] {
    std::printf("PostgreSQL tests skipped: %s\n", reason.c_str());
    std::fflush(stdout);
  });
}

PgSide::PgSide(const std::string& conninfo)
    : conn_(PQconnectdb(conninfo.c_str())) {
  // A failed connection fails the test but does not end it; conn_ is still a valid object, on
  // which later commands fail in turn.
  EXPECT_EQ(CONNECTION_OK, PQstatus(conn_)) << PQerrorMessage(conn_);
  // libpq would print the server's notices to stderr; this drops them.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

PgSide::~PgSide() { PQfinish(conn_); }

// Returns an empty string on success, whether or not the statement gives rows. Several statements
// in one string run as a single transaction unless they contain transaction commands of their own,
// and the status is that of the last one run.
std::string PgSide::TryExec(const std::string& sql) {
  PGresult* result = PQexec(conn_, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  std::string failure;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    failure = PQresultErrorMessage(result);
    // When the connection is lost there may be no result to hold a message, so the connection's
    // own is used.
    if (failure.empty()) failure = PQerrorMessage(conn_);
  }
  PQclear(result);
  return failure;
}

void PgSide::Exec(const std::string& sql) {
  const std::string failure = TryExec(sql);
  EXPECT_EQ("", failure) << sql;
}

std::vector<std::string> PgSide::Column(const std::string& sql) {
  std::vector<std::string> values;
  PGresult* result = PQexec(conn_, sql.c_str());
  EXPECT_EQ(PGRES_TUPLES_OK, PQresultStatus(result))
      << sql << ": " << PQresultErrorMessage(result);
  // A failed query has no rows, so the vector comes back empty. "<NULL>" keeps a null apart from
  // an empty text.
  for (int row = 0; row < PQntuples(result); ++row) {
    values.push_back(PQgetisnull(result, row, 0)
                         ? "<NULL>"
                         : std::string(PQgetvalue(result, row, 0),
                                       PQgetlength(result, row, 0)));
  }
  PQclear(result);
  return values;
}

namespace {

// A bytea value in the server's text form ("\x" and hex digits) as its
// bytes; any other text as it is.
std::string unhexed(const char* value, int length) {
  const std::string text(value, static_cast<std::size_t>(length));
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x') return text;
  std::string bytes;
  // Two digits make one byte: "\x4869" starts at index 2 and becomes "Hi".
  for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Built-in types have the same OID in every PostgreSQL database, so it needs no lookup.
constexpr Oid kByteaOid = 17;

}  // namespace

// A failure comes back as the result text instead of failing the test, so a test can compare it. A
// row of 1, NULL and the bytea "hi" gives "1|NULL|hi" and a newline; a command without rows gives
// an empty string.
std::string PgSide::Rows(const std::string& sql) {
  PGresult* result = PQexec(conn_, sql.c_str());
  std::string out;
  if (PQresultStatus(result) != PGRES_TUPLES_OK &&
      PQresultStatus(result) != PGRES_COMMAND_OK) {
    out = PQresultErrorMessage(result);
  } else {
    for (int row = 0; row < PQntuples(result); ++row) {
      for (int column = 0; column < PQnfields(result); ++column) {
        if (column > 0) out += "|";
        if (PQgetisnull(result, row, column)) {
          // Only columns of type bytea are decoded, so a text value that happens to begin with
          // "\x" stays as it is.
          out += "NULL";
        } else if (PQftype(result, column) == kByteaOid) {
          out += unhexed(PQgetvalue(result, row, column),
                         PQgetlength(result, row, column));
        } else {
          out += PQgetvalue(result, row, column);
        }
      }
      out += "\n";
    }
  }
  PQclear(result);
  return out;
}

void PgSide::ExecWithTexts(const std::string& sql,
                           const std::vector<std::string>& values) {
  std::vector<const char*> pointers;
  std::vector<int> lengths;
  // Format 1 sends each parameter in binary, with its length, so its bytes need no escaping and
  // may include zeros. No parameter types are given, so the SQL has to cast, as in $1::bytea.
  std::vector<int> formats(values.size(), 1);
  for (const std::string& value : values) {
    // The pointers borrow from `values`, which stays alive until PQexecParams has returned.
    pointers.push_back(value.data());
    lengths.push_back(static_cast<int>(value.size()));
  }
  PGresult* result = PQexecParams(
      conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
      pointers.data(), lengths.data(), formats.data(), 0);
  const ExecStatusType status = PQresultStatus(result);
  EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
      << sql << ": " << PQresultErrorMessage(result);
  PQclear(result);
}

std::string PgSide::One(const std::string& sql) {
  std::vector<std::string> values = Column(sql);
  return values.empty() ? "<none>" : values[0];
}

}  // namespace parley::test
