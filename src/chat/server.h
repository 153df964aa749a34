// Server: the one service object. It owns the configuration, the store, the
// presence table and the lock that orders the endpoints' test-then-write
// sequences; its operations are the route handlers.
#ifndef PARLEY_HTTP_SERVER_H_
#define PARLEY_HTTP_SERVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config.h"
#include "http/mutex.h"
#include "http/response_writer.h"
#include "store/database.h"

namespace parley {

// Created once by NewServer and kept for the whole run; the request threads
// share it by reference. Copying is deleted.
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

  // Lock rules. mu is the system's only lock of its own.
  //  (1) Connected is read and written only with mu held.
  //  (2) mu makes each endpoint's test-then-write sequence atomic: name
  //      registration and renaming, the status query, the time zone change,
  //      the registration test before posting and the presence walk.
  //  (3) mu is not held while a body is decoded or a success reply written.
  //  (4) Not re-entrant: updateActivity and cleanupActivity take mu
  //      themselves.
  //  (5) Store calls may run under mu; the store's own locks are leaf locks,
  //      so mu is never taken under them. A store call under mu can wait out
  //      SQLite's 5000 ms busy time-out while holding mu.
  Mutex mu;
  std::unordered_map<std::string, Clock::time_point> Connected GUARDED_BY(mu);

  // Owned; thread-safe by itself.
  const std::unique_ptr<parley::Database> Database;

  // Constant after construction.
  const parley::Config Config;

 private:
  // The client address of a request, under this server's trusted proxies.
  std::string clientIP(const Request& r) const;
  // The GET branch of handleMessages: the message page.
  void serveMessagePage(ResponseWriter& w, Request& r);
  void postMessage(ResponseWriter& w, Request& r) EXCLUDES(mu);
  void deleteMessage(ResponseWriter& w, Request& r);

  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
};

// Builds the server for a loaded configuration; the store's file is not
// touched until Run.
std::unique_ptr<Server> NewServer(parley::Config config);

}  // namespace parley

#endif  // PARLEY_HTTP_SERVER_H_
