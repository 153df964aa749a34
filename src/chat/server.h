// Server: the one service object. It owns the configuration, the store, the
// presence table, the caches the pages are read through and the lock that
// orders the endpoints' test-then-write sequences; its operations are the
// route handlers.
#ifndef PARLEY_CHAT_SERVER_H_
#define PARLEY_CHAT_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config.h"
#include "http/response_writer.h"
#include "store/store.h"
#include "util/file_cache.h"
#include "util/mutex.h"
#include "zones/zone_cache.h"

namespace parley {

// Created once by NewServer and kept for the whole run; the request threads
// share it by reference. Copying is deleted.
//
// Deadlock prevention: the locks of the program are taken in this order
// only, each holder taking only locks further right:
//   mu -> the SQLite store's statement turn -> {the post batch's mutex,
//         the pool's}
//   mu -> a PostgreSQL atomic section (the database's advisory lock, which
//         every server's sections take) -> the PostgreSQL pool's mutex
// The caches' mutexes (page files, zones) and the statement turn's own are
// leaves: nothing is taken while one is held. A section's body takes no
// lock of the process (mu least of all), so across servers too the order
// holds: each server takes its mu before a section, and the holder of the
// database's lock waits for nothing but the database.
class Server {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Server(parley::Config config);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Prepares the store (tables, purge of old messages), prints "Server
  // starting on %s:%d", then serves until the listener fails, prints
  // "Server error: %v", closes the store and returns.
  void Run();
  // Closes the store's idle connections, as Run does at its end.
  void Stop();

  // The route table with the compression wrapper in front of it: what the
  // listener calls for every request. Read-only once built.
  Handler Routes();

  // The handlers. Each takes the reply writer (borrowed for the request)
  // and the request.
  void handlePing(ResponseWriter& w, Request& r) EXCLUDES(mu);
  void handleUsers(ResponseWriter& w, Request& r) EXCLUDES(mu);
  void handleUsername(ResponseWriter& w, Request& r) EXCLUDES(mu);
  void handleUsernameStatus(ResponseWriter& w, Request& r) EXCLUDES(mu);
  void handleMessages(ResponseWriter& w, Request& r) EXCLUDES(mu);
  void handleMessagesLength(ResponseWriter& w, Request& r);
  void handleTimezone(ResponseWriter& w, Request& r) EXCLUDES(mu);
  void handleRoot(ResponseWriter& w, Request& r);
  void handleJs(ResponseWriter& w, Request& r);
  void handleCss(ResponseWriter& w, Request& r);

  // Records that the client address was seen now.
  void updateActivity(std::string_view ip) EXCLUDES(mu);
  // Removes the entries of clients not seen for more than ten seconds.
  void cleanupActivity() EXCLUDES(mu);

  // Replaces the presence clock (by default steady_clock::now). Call before
  // serving.
  void TEST_SetClock(std::function<Clock::time_point()> now) {
    now_ = std::move(now);
  }

  // Lock rules. mu is the server's one lock of its own.
  //  (1) Connected is read and written only with mu held.
  //  (2) mu makes each endpoint's test-then-write sequence atomic: name
  //      registration and renaming, the status query, the time zone change,
  //      the registration test before posting and the presence walk.
  //  (3) mu is not held while a body is decoded or a success reply written.
  //  (4) Not re-entrant: updateActivity and cleanupActivity take mu
  //      themselves.
  //  (5) Store calls may run under mu, so the store's locks come after it
  //      (Deadlock prevention, above). A store call under mu can wait out
  //      the store's 5000 ms lock wait while holding mu.
  //  (6) On a store that several servers share (PostgreSQL), mu orders only
  //      this server's requests: each test-then-write sequence also runs
  //      through Database->RunAtomically, which makes it one unit across
  //      every server.
  Mutex mu;
  std::unordered_map<std::string, Clock::time_point> Connected GUARDED_BY(mu);

  // Owned; thread-safe by itself. The PostgreSQL store when
  // Config.Paths.DatabaseUrl is set, the SQLite file otherwise.
  const std::unique_ptr<parley::Store> Database;

  // Constant after construction.
  const parley::Config Config;

 private:
  // The start the JSON endpoints share: answers 405 "Method not allowed"
  // and returns false unless the method is `method`; otherwise sets
  // Content-Type "application/json", puts the client address in *ip (when
  // ip is not null) and returns true.
  bool acceptJSON(ResponseWriter& w, const Request& r, std::string_view method,
                  std::string* ip) const;
  // The client address of a request, under this server's trusted proxies.
  std::string clientIP(const Request& r) const;
  // Serves a page file through page_files_.
  void servePageFile(ResponseWriter& w, const char* content_type,
                     const std::string& path);
  // The branches of handleMessages: the message page (GET), posting (PUT)
  // and deleting (DELETE).
  void serveMessagePage(ResponseWriter& w, Request& r);
  void postMessage(ResponseWriter& w, Request& r) EXCLUDES(mu);
  void deleteMessage(ResponseWriter& w, Request& r);

  // Thread-safe by themselves.
  FileCache page_files_;  // the page files and the message template
  ZoneCache zones_;       // the viewers' zones
  // The size of the last message page built, so that the next one is built
  // in a buffer of about the right size instead of growing it step by step.
  std::atomic<std::size_t> page_size_hint_{0};

  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
};

// Builds the server for a loaded configuration; the store is not touched
// until Run. With a database URL it prints "PostgreSQL: " and the URL with
// its password masked, as one line.
std::unique_ptr<Server> NewServer(parley::Config config);

}  // namespace parley

#endif  // PARLEY_CHAT_SERVER_H_
