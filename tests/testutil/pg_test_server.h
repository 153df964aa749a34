// Test helpers for the PostgreSQL store: a server to test against (started
// through scripts/postgres.sh), fresh databases on it, and a connection of
// the test's own. Built into parley_pgtestutil, which links GoogleTest.
#ifndef PARLEY_TESTS_TESTUTIL_PG_TEST_SERVER_H_
#define PARLEY_TESTS_TESTUTIL_PG_TEST_SERVER_H_

#include <postgresql/libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace parley::test {

// A PostgreSQL 15 server on loopback, run as an unprivileged user, on a
// port and a socket directory of its own (scripts/postgres.sh picks what is
// free). Shared and Start first clear libpq's PG* variables from this
// process's environment (and so from every process it starts), so that a
// machine set up for another PostgreSQL does not redirect or change the
// tests' connections.
class PgTestServer {
 public:
  // The server of this test run: the one that the ctest fixture
  // postgres_start started in $PARLEY_PG_DIR, or, when the test binary runs
  // by itself, one it starts in a temporary directory and stops at exit.
  // nullptr when there is none; *reason then says why (PostgreSQL not
  // installed, or its start failed, with the log).
  static PgTestServer* Shared(std::string* reason);
  // A server of its own in the fresh directory `dir`, stopped by the
  // destructor; nullptr with *reason on failure. `fast`: without fsync and
  // synchronous commit (for tests; benchmarks take the defaults).
  static std::unique_ptr<PgTestServer> Start(const std::string& dir,
                                             std::string* reason,
                                             bool fast = true);
  ~PgTestServer();
  PgTestServer(const PgTestServer&) = delete;
  PgTestServer& operator=(const PgTestServer&) = delete;

  // The connection string of its database "parley".
  const std::string& url() const { return url_; }
  // Makes a new empty database and returns its connection string; on the
  // run's shared server it is dropped when this process exits.
  std::string NewDatabase();

  // Stops the server, or starts it again on the same data and port; only
  // for a server this object started. Return whether that worked.
  bool Stop();
  bool Restart();

  // The pid of the server's main process, 0 when it does not run.
  int Pid() const;
  // Its TCP port on 127.0.0.1.
  int Port() const;

 private:
  PgTestServer(std::string dir, std::string url, bool owned);

  std::string dir_;
  std::string url_;
  bool owned_;
};

// Prints "PostgreSQL tests skipped: <reason>" once per process (the line
// ctest reads to count the test as skipped).
void ReportPostgresSkipped(const std::string& reason);

// A connection of the test's own, for setting up rows the store never
// writes and for reading what it wrote. Values come back in text form
// (bytea as \x hex: read texts with convert_from(column, 'UTF8')).
class PgSide {
 public:
  explicit PgSide(const std::string& conninfo);
  ~PgSide();
  PgSide(const PgSide&) = delete;
  PgSide& operator=(const PgSide&) = delete;

  PGconn* conn() const { return conn_; }
  // Runs `sql` (several statements allowed); a failure fails the test.
  void Exec(const std::string& sql);
  // Runs `sql` and returns its failure text ("" on success).
  std::string TryExec(const std::string& sql);
  // The first column of each row, "<NULL>" for NULL.
  std::vector<std::string> Column(const std::string& sql);
  // The first of those, "<none>" without rows.
  std::string One(const std::string& sql);
  // The rows of `sql`, one "a|b" line each, bytea values as their bytes and
  // NULL as NULL; the server's failure text instead when it fails.
  std::string Rows(const std::string& sql);
  // Runs `sql` with `values` bound in order as bytea; a failure fails the
  // test.
  void ExecWithTexts(const std::string& sql,
                     const std::vector<std::string>& values);

 private:
  PGconn* conn_;
};

}  // namespace parley::test

#endif  // PARLEY_TESTS_TESTUTIL_PG_TEST_SERVER_H_
