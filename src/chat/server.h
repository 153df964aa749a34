// Server: the one service object. It owns the configuration, the store, the
// presence table and the lock that orders the endpoints' test-then-write
// sequences; its operations are the route handlers, which hand presence and
// the message pages to their collaborators (chat/presence.h,
// chat/message_pages.h).
#ifndef PARLEY_CHAT_SERVER_H_
#define PARLEY_CHAT_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat/events.h"
#include "chat/message_pages.h"
#include "chat/metrics.h"
#include "chat/page_cache.h"
#include "chat/presence.h"
#include "chat/presence_table.h"
#include "config.h"
#include "http/listener_stop.h"
#include "http/response_writer.h"
#include "http/shared_body.h"
#include "store/store.h"
#include "util/file_cache.h"
#include "util/mutex.h"
#include "util/output.h"
#include "zones/zone_cache.h"

namespace parley {

// Created once by NewServer and kept for the whole run; the request threads
// share it by reference. Copying is deleted. The order its locks are taken
// in is in src/README.md (Locks).
class Server {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Server(parley::Config config);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the store's tables and the shared presence's, when absent.
  void CreateTables();
  // Prepares the store (tables, purge of old messages), prints "Server
  // starting on %s:%d", then serves until the listener fails, prints
  // "Server error: %v", closes the store and returns. Once `stop`
  // (borrowed; may be null) is stopped, serving ends as ListenAndServe
  // describes, "Server stopped" is printed and the store closed. Once it
  // listens, it tells the service manager "READY=1" (util/service_notify.h).
  // Returns at once when the store is claimed by another process
  // (Store::Claim, printed).
  void Run(const ListenerStop* stop = nullptr);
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
  // GET: {"nameMaxLength":N}, the limit a name is tested against.
  void handleUsernameLimits(ResponseWriter& w, Request& r);
  void handleMessages(ResponseWriter& w, Request& r) EXCLUDES(mu);
  void handleMessagesLength(ResponseWriter& w, Request& r);
  void handleTimezone(ResponseWriter& w, Request& r) EXCLUDES(mu);
  void handleRoot(ResponseWriter& w, Request& r);
  void handleJs(ResponseWriter& w, Request& r);
  void handleCss(ResponseWriter& w, Request& r);
  // The event stream and the window of the listing that goes with it
  // (events.cpp, history.cpp).
  void handleEvents(ResponseWriter& w, Request& r);
  void handleHistory(ResponseWriter& w, Request& r);
  // How many messages /history lists when not told, and at most.
  static constexpr std::int64_t kHistoryDefault = 100;
  static constexpr std::int64_t kHistoryMax = 500;

  // Presence (chat/presence.h): a sighting is updateActivity and then
  // cleanupActivity.

  // Records that the client address was seen now.
  void updateActivity(std::string_view ip) EXCLUDES(mu);
  // Removes the entries of clients not seen within the presence window
  // (the shared presence removes its own).
  void cleanupActivity() EXCLUDES(mu);
  // Marks the addresses seen now, as a sighting does (without cleaning
  // up): the clients of open event streams stay present.
  void keepPresent(const std::vector<std::string>& ips) EXCLUDES(mu);

  // The change feed and its event streams.
  EventFeed& Feed() { return *feed_; }
  // Replaces the feed with one of these options (heartbeat, poll, window),
  // for tests. Call before serving.
  void TEST_SetFeedOptions(const EventFeed::Options& options);

  // Replaces the presence clock (by default steady_clock::now). Call before
  // serving.
  void TEST_SetClock(std::function<Clock::time_point()> now) {
    presence_.SetClock(std::move(now));
  }
  // Sets the capacity of what is kept between requests beyond the page-file
  // and zone caches to zero (or back): the compressed page files, the
  // message pages, the length reply, the presence walks and shared list,
  // and the SQLite store's kept user rows. Every reply is then made anew,
  // as a reference for tests to compare with. Call before serving.
  void TEST_SetCaching(bool on);
  // Replaces how long a page file or zone file must have gone unchanged
  // before its bytes are kept (2 s), for tests that cannot wait that long.
  // Call before serving.
  void TEST_SetFileSettle(std::chrono::nanoseconds settle) {
    page_files_.TEST_SetSettle(settle);
    zones_.TEST_SetSettle(settle);
  }
  // Replaces the clock (nanoseconds since the epoch, the scale of a file's
  // times) on which that settling is measured. Call before serving.
  void TEST_SetFileClock(const std::function<std::int64_t()>& now_ns) {
    page_files_.TEST_SetClock(now_ns);
    zones_.TEST_SetClock(now_ns);
  }
  // The message pages kept (for tests).
  MessagePageCache& TEST_MessagePages() { return message_pages_.Cache(); }
  MessagePages& TEST_Pages() { return message_pages_; }

  // The lock that orders the endpoints: it guards Connected and makes each
  // test-then-write sequence atomic (name registration and renaming, the
  // status query, the time zone change, the registration test before
  // posting, the presence walk). Not re-entrant; not held while a body is
  // decoded or a success reply written. Its rules are in src/README.md.
  Mutex mu;
  PresenceTable Connected GUARDED_BY(mu);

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
  // With Config.Server.MetricsAddress set, prints "Metrics on ADDRESS" and
  // serves the metrics there on a thread of its own (a failure of that
  // listener is printed and ends only it).
  void startMetricsListener();
  // The metrics scrape: Prometheus's text format (chat/server_metrics.cpp).
  void handleMetrics(ResponseWriter& w, Request& r) EXCLUDES(mu);
  // Serves a page file through page_files_.
  void servePageFile(ResponseWriter& w, const char* content_type,
                     const std::string& path);
  // Prints the line of a page file that cannot be read whole, at its first
  // failed read of the run (the start-up lines stay as they are).
  void reportUnreadablePage(const std::string& path);
  // The branches of handleMessages: the message page (GET), posting (PUT)
  // and deleting (DELETE).
  void serveMessagePage(ResponseWriter& w, Request& r);
  void postMessage(ResponseWriter& w, Request& r) EXCLUDES(mu);
  void deleteMessage(ResponseWriter& w, Request& r);

  // Thread-safe by themselves.
  FileCache page_files_;  // the page files and the message template
  ZoneCache zones_;       // the viewers' zones
  ReportedOnce unreadable_pages_;  // the page files reported unreadable
  Metrics metrics_;  // counted only with a metrics listener
  SharedBodies page_bodies_;       // the page files' compressed streams
  // Borrow mu, Connected, Database, page_files_ and zones_.
  Presence presence_;
  MessagePages message_pages_;

  // Owned; thread-safe by itself; borrows Database and zones_. Last, so
  // that its threads end before what they use goes.
  std::unique_ptr<EventFeed> feed_;
};

// Builds the server for a loaded configuration; the store is not touched
// until Run. With a database URL it prints "PostgreSQL: " and the URL with
// its password masked, as one line.
std::unique_ptr<Server> NewServer(parley::Config config);

}  // namespace parley

#endif  // PARLEY_CHAT_SERVER_H_
