// Server: the one service object. It owns the configuration, the store, the
// presence table, the caches the pages are read through and the lock that
// orders the endpoints' test-then-write sequences; its operations are the
// route handlers.
#ifndef PARLEY_CHAT_SERVER_H_
#define PARLEY_CHAT_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message_page.h"
#include "chat/page_cache.h"
#include "chat/presence_table.h"
#include "config.h"
#include "http/response_writer.h"
#include "http/shared_body.h"
#include "store/database.h"
#include "util/file_cache.h"
#include "util/mutex.h"
#include "zones/zone_cache.h"

namespace parley {

// Created once by NewServer and kept for the whole run; the request threads
// share it by reference. Copying is deleted.
//
// Deadlock prevention: the locks of the program are taken in this order
// only, each holder taking only locks further right:
//   mu -> the store's statement turn -> {the post batch's mutex, the pool's}
//   mu -> walk_mu_
//   mu -> the statement turn -> the store's user-row lock -> its cache lock
// The caches' mutexes (page files, zones, shared bodies, message pages,
// the length reply), a shared body's own and the statement turn's own are
// leaves: nothing is taken while one is held.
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

  // Presence, for the endpoints and for whatever keeps it elsewhere: a
  // sighting is updateActivity and then cleanupActivity; listPresent lists
  // the present with their names.

  // Records that the client address was seen now.
  void updateActivity(std::string_view ip) EXCLUDES(mu);
  // Removes the entries of clients not seen for more than ten seconds.
  void cleanupActivity() EXCLUDES(mu);

  // The present as one walk of Connected under mu found them: the name of
  // each entry's address (its user row's, "" for none), and the /users
  // reply body that lists them.
  struct PresentList {
    std::vector<std::string> names;
    std::shared_ptr<const SharedBody> reply;
  };
  // For a caller whose sighting was recorded and cleaned up: the list of a
  // walk that starts after it asked. Callers that ask while a walk waits to
  // start share it (one walk answers them all), and a walk of the same
  // addresses in the same store state as the last one gives the last one's
  // list. The names come from the store's user rows (Database::UserRowsGet)
  // read just before the walk in a read shared with other requests, and
  // read again under mu only when a registration, rename or zone change
  // (which run under mu) has ended since: none falls inside the walk. The
  // reply is built outside mu.
  std::shared_ptr<const PresentList> listPresent() EXCLUDES(mu, walk_mu_);

  // Replaces the presence clock (by default steady_clock::now). Call before
  // serving.
  void TEST_SetClock(std::function<Clock::time_point()> now) {
    now_ = std::move(now);
  }
  // Turns off (and on) what is kept between requests beyond the page-file
  // and zone caches: the compressed page files, the message pages, the
  // length reply and the presence walks' sharing. Every reply is then made
  // anew, as a reference for tests to compare with. Call before serving.
  void TEST_SetCaching(bool on) { caching_ = on; }
  // Replaces how long a page file or zone file must have gone unchanged
  // before its bytes are kept (2 s), for tests that cannot wait that long.
  // Call before serving.
  void TEST_SetFileSettle(std::chrono::nanoseconds settle) {
    page_files_.TEST_SetSettle(settle);
    zones_.TEST_SetSettle(settle);
  }
  // The message pages kept (for tests).
  MessagePageCache& TEST_MessagePages() { return message_pages_; }

  // Lock rules. mu is the lock that orders the endpoints; the server's
  // other locks (below) are the leaves of what it keeps between requests.
  //  (1) Connected is read and written only with mu held.
  //  (2) mu makes each endpoint's test-then-write sequence atomic: name
  //      registration and renaming, the status query, the time zone change,
  //      the registration test before posting and the presence walk.
  //  (3) mu is not held while a body is decoded or a success reply written.
  //  (4) Not re-entrant: updateActivity and cleanupActivity take mu
  //      themselves.
  //  (5) Store calls may run under mu, so the store's locks come after it
  //      (Deadlock prevention, above). A store call under mu can wait out
  //      SQLite's 5000 ms busy time-out while holding mu.
  //  (6) A shared walk is closed to later callers (walk_mu_) under mu,
  //      just before it walks: every caller it answers had ended its
  //      cleanup when the walk began.
  Mutex mu;
  PresenceTable Connected GUARDED_BY(mu);

  // Owned; thread-safe by itself.
  const std::unique_ptr<parley::Database> Database;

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
  // The page for `viewer`: a kept one, one another request makes, or one
  // made here (and kept when `kept_pages`). Null when the request this one
  // waited for could not make it.
  std::shared_ptr<const SharedBody> messagePage(
      const std::string& viewer, const MessageTemplate& page_template,
      bool kept_pages);
  // The body of the length reply for `length`, the same while the length
  // is.
  std::shared_ptr<const SharedBody> lengthReply(std::int64_t length)
      EXCLUDES(length_mu_);
  // One walk for the walks' sharing: under mu, first `started` (which
  // closes the walk to later callers), then the walk.
  std::shared_ptr<const PresentList> walkPresent(
      const std::function<void()>& started) EXCLUDES(mu, walk_mu_);
  void postMessage(ResponseWriter& w, Request& r) EXCLUDES(mu);
  void deleteMessage(ResponseWriter& w, Request& r);

  // Thread-safe by themselves.
  FileCache page_files_;  // the page files and the message template
  ZoneCache zones_;       // the viewers' zones
  // The size of the last message page built, so that the next one is built
  // in a buffer of about the right size instead of growing it step by step.
  std::atomic<std::size_t> page_size_hint_{0};

  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  // Constant while serving (TEST_SetCaching).
  bool caching_ = true;
  // Thread-safe by themselves.
  SharedBodies page_bodies_;       // the page files' compressed streams
  MessagePageCache message_pages_;

  // The walks of listPresent.
  struct Walk;
  // The last walk's addresses, the user rows it named them from and its
  // list: a walk of the same addresses (the same table version) with the
  // same rows gives the same list.
  struct WalkMemo {
    std::uint64_t version = 0;
    std::shared_ptr<const std::vector<std::string>> ips;
    std::shared_ptr<const UserRows> rows;
    std::shared_ptr<const PresentList> list;
  };
  // A leaf lock, taken under mu or alone.
  Mutex walk_mu_;
  // The walk that has not started yet: callers join it until it starts.
  std::shared_ptr<Walk> next_walk_ GUARDED_BY(walk_mu_);
  WalkMemo walk_memo_ GUARDED_BY(walk_mu_);

  // A leaf lock over the last length reply.
  Mutex length_mu_;
  std::int64_t length_ GUARDED_BY(length_mu_) = -1;
  std::shared_ptr<const SharedBody> length_reply_ GUARDED_BY(length_mu_);
};

// Builds the server for a loaded configuration; the store's file is not
// touched until Run.
std::unique_ptr<Server> NewServer(parley::Config config);

}  // namespace parley

#endif  // PARLEY_CHAT_SERVER_H_
