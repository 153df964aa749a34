// Test helpers for end-to-end tests: the real binary started on a loopback
// port, an HTTP client that can bind 127.0.0.x, probes of the process, and
// a database held by another process.
#ifndef PARLEY_TESTS_TESTUTIL_SERVER_PROCESS_H_
#define PARLEY_TESTS_TESTUTIL_SERVER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/header_fields.h"
#include "testutil/temp_dir.h"

struct sqlite3;

namespace parley::test {

// A free TCP port on the loopback interface (free when asked). With
// `any_address`, the port is free on every address of both families, as a
// server listening on all of them needs (client sockets bound to other
// loopback addresses take ports that 127.0.0.1 alone does not show).
int FreePort(bool any_address = false);

// The number of times `part` occurs in `text`, without overlaps.
std::size_t CountOf(std::string_view text, std::string_view part);

// The whole milliseconds since `start` on the steady clock.
long MsSince(std::chrono::steady_clock::time_point start);

// The built server binary, started with a configuration file. Killed by
// pid on destruction if still running.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `binary` with `args` in `cwd`, standard output and error going
  // to files. Returns false if it could not be started.
  bool Start(const std::vector<std::string>& args, const std::string& cwd);
  // Waits until `port` on `host` accepts a connection, or the process
  // ends, or `ms` pass. Returns whether it accepts.
  bool WaitForPort(int port, int ms = 10000, const char* host = "127.0.0.1");
  // Waits for the process to end; returns its exit status (or 128+signal),
  // or -1 when it has not ended within `ms`.
  int Wait(int ms = 10000);
  void Kill(int signal = 9);
  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::unique_ptr<TempDir> out_dir_;
};

// Runs the binary to its end (for start-up cases); stdout, stderr, status.
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};
RunResult RunBinary(const std::vector<std::string>& args,
                    const std::string& cwd, int ms = 10000);

// A running server on a temp directory with the given configuration
// fragments; the page files hold fixed texts.
class TestServer {
 public:
  // `options_json` and `server_extra_json` are spliced into the config:
  // {"server":{"ipAddress":"127.0.0.1","port":P<server_extra>},
  //  "paths":{...},"options":{<options_json>}}
  // `paths_extra_json` is added to the paths section (", \"databaseUrl\":
  // ..." puts the store on PostgreSQL).
  explicit TestServer(std::string options_json = "\"nameMaxLength\": 20",
                      std::string server_extra_json = "",
                      std::string ip_address = "127.0.0.1",
                      std::string paths_extra_json = "");
  ~TestServer();
  bool ok() const { return ok_; }
  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  ServerProcess& process() { return process_; }
  std::string db_path() const { return dir_.File("chat.db"); }
  // Restarts the process on the same port and files.
  bool Restart();

 private:
  bool start();
  TempDir dir_;
  int port_ = 0;
  bool ok_ = false;
  bool ipv6_ = false;
  ServerProcess process_;
};

struct HttpReply {
  int status = 0;
  HeaderFields header;
  std::string body;
  bool ok = false;  // a whole reply was read
};

// One request on a new connection from `source_ip` (a 127.0.0.x address).
HttpReply Fetch(int port, std::string_view method, std::string_view target,
                std::string_view body = "",
                const std::vector<std::pair<std::string, std::string>>&
                    headers = {},
                std::string_view source_ip = "127.0.0.1");

// Sends raw bytes on a new connection and returns every byte received
// until the server closes it or `ms` pass.
std::string RawExchange(int port, std::string_view bytes,
                        std::string_view source_ip = "127.0.0.1",
                        int ms = 5000);

// A keep-alive connection for several requests in a row.
class HttpClient {
 public:
  HttpClient(int port, std::string_view source_ip = "127.0.0.1");
  ~HttpClient();
  bool connected() const;
  HttpReply Send(std::string_view method, std::string_view target,
                 std::string_view body = "",
                 const std::vector<std::pair<std::string, std::string>>&
                     headers = {},
                 int version = 11);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Fault and load tests ----

// Defined in AddressSanitizer and ThreadSanitizer builds, where the tests
// scale their counts down and do not assert memory figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PARLEY_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PARLEY_TEST_SANITIZED 1
#endif
#endif

// The number in a line of /proc/<pid>/status ("Threads", or "VmRSS" and
// "VmHWM" in KiB); -1 when the process or the line is not there.
long ProcStatusValue(pid_t pid, std::string_view field);
// Resets the peak RSS (VmHWM) of `pid` to its present RSS and returns that,
// in KiB; -1 when the peak cannot be reset.
long ResetPeak(pid_t pid);
// Whether the peer closes `fd` within `ms`, reading and dropping whatever
// it still sends.
bool ClosedWithin(int fd, int ms);

// The number of open descriptors of a process; -1 when unreadable.
int OpenFdCount(pid_t pid);

// The ids of a process's threads (/proc/<pid>/task); empty when unreadable.
std::set<long> ThreadIds(pid_t pid);

// Polls until ProcStatusValue(pid, field) is at most `limit`, or `ms`
// pass; returns the last value read.
long WaitForStatusAtMost(pid_t pid, std::string_view field, long limit,
                         int ms = 5000);

// Another process's hold on a database file's write lock, played by a
// connection of the test's own that holds SQLite's RESERVED lock: BEGIN
// IMMEDIATE and an uncommitted insert into messages, rolled back by Release
// or on destruction. Readers of the file are not held up.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(const std::string& db_path);
  ~HeldWriteLock();
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;
  bool held() const { return held_; }
  void Release();

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// Runs SQL on a database file through a connection of its own. Returns the
// rows, one "a|b" line each, or SQLite's error text.
std::string QueryDatabase(const std::string& db_path, const std::string& sql);

// A blocking TCP socket bound to `source_ip` and connected to
// 127.0.0.1:`port`; -1 on failure. A `receive_buffer` above 0 is set as
// SO_RCVBUF before connecting. The caller closes it.
int ConnectSocket(int port, std::string_view source_ip = "127.0.0.1",
                  int receive_buffer = 0);

// Writes all of `bytes`; false when the peer is gone.
bool SendAll(int fd, std::string_view bytes);

// Reads one reply with a Content-Length body from a socket (no chunked
// replies). Returns the whole reply text, or "" when the connection ended
// first or `ms` passed.
std::string ReadReply(int fd, int ms = 10000);

}  // namespace parley::test

#endif  // PARLEY_TESTS_TESTUTIL_SERVER_PROCESS_H_
