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
#include <unordered_set>
#include <vector>

#include "chat/events.h"
#include "chat/message_page.h"
#include "chat/metrics.h"
#include "chat/page_cache.h"
#include "chat/presence_table.h"
#include "config.h"
#include "http/listener_stop.h"
#include "http/response_writer.h"
#include "http/shared_body.h"
#include "store/pg_presence.h"
#include "store/shared_read.h"
#include "store/store.h"
#include "util/file_cache.h"
#include "util/mutex.h"
#include "util/output.h"
#include "zones/zone_cache.h"

namespace parley {

// Created once by NewServer and kept for the whole run; the request threads
// share it by reference. Copying is deleted.
//
// Deadlock prevention: the locks of the program are taken in this order
// only, each holder taking only locks further right:
//   mu -> the SQLite store's read/write gate -> {the write queue's mutex,
//         the pool's}
//   mu -> walk_mu_
//   mu -> the read/write gate -> the store's user-row lock -> its cache lock
//   mu -> a PostgreSQL atomic section (the database's advisory lock, which
//         every server's sections take) -> the PostgreSQL pool's mutex
//   mu -> a PostgreSQL store read -> the PostgreSQL pool's mutex
//   the feed's feed_mu_ -> a store read (never under mu; the feed's hooks
//         take only its leaves, under any lock)
// The caches' mutexes (page files, zones, shared bodies, message pages,
// the length reply), a shared body's own, the gate's own, the
// shared presence's, shared_mu_, a SharedRead's and the PostgreSQL store's
// lock over what it keeps are leaves: nothing is taken while one is held. A
// section's body takes no lock of the process (mu least of all), so across
// servers too the order holds: each server takes its mu before a section,
// and the holder of the database's lock waits for nothing but the database.
class Server {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Server(parley::Config config);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // How long a list of the shared presence, once read, answers /users on
  // this server: it is read again when it is older (or when this server
  // has written user rows since), so it shows sightings and names of other
  // servers at most this long late (plus the 250 ms for which a server
  // holds its sightings before it writes them), and a client that stopped
  // polling at most this long after it left the database's list.
  static constexpr std::chrono::milliseconds kSharedPresenceAge{500};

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

  // Presence, for the endpoints and for whatever keeps it elsewhere: a
  // sighting is updateActivity and then cleanupActivity; listPresent lists
  // the present with their names. On the PostgreSQL store presence is
  // shared with every server on the database (shared_presence_): a
  // sighting is recorded there, and /users lists listShared instead;
  // Connected then stays empty.

  // Records that the client address was seen now.
  void updateActivity(std::string_view ip) EXCLUDES(mu);
  // Removes the entries of clients not seen for more than ten seconds (the
  // shared presence removes its own).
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
  // list. The names come from the store (Store::UserNamesGet), read just
  // before the walk for the last walk's addresses, and read again under mu
  // only when the walk finds other addresses or a registration, rename or
  // zone change (which run under mu) has ended since: none falls inside
  // the walk. The reply is built outside mu.
  std::shared_ptr<const PresentList> listPresent() EXCLUDES(mu, walk_mu_);
  // For a caller on the shared presence whose sighting was recorded: the
  // clients any server saw in the last ten seconds, with their names, from
  // a list read from the database at most kSharedPresenceAge ago and
  // shared by every /users request of this server meanwhile (one request
  // reads it while the others that ask wait). The caller is always listed:
  // when the kept list does not hold it yet, this reply adds it. When the
  // list cannot be read (printed), the caller alone is listed, as a guest.
  std::shared_ptr<const PresentList> listShared(const std::string& ip)
      EXCLUDES(shared_mu_);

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
    now_ = std::move(now);
  }
  // Turns off (and on) what is kept between requests beyond the page-file
  // and zone caches: the compressed page files, the message pages, the
  // length reply and the presence walks' sharing, and the SQLite store's
  // kept user rows. Every reply is then made anew, as a reference for tests
  // to compare with. Call before serving.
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
  //      the store's 5000 ms lock wait while holding mu.
  //  (6) On a store that several servers share (PostgreSQL), mu orders only
  //      this server's requests: each test-then-write sequence also runs
  //      through Database->RunAtomically, which makes it one unit across
  //      every server.
  //  (7) A shared walk is closed to later callers (walk_mu_) under mu,
  //      just before it walks: every caller it answers had ended its
  //      cleanup when the walk began.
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
  void handleMetrics(ResponseWriter& w, Request& r) EXCLUDES(mu, shared_mu_);
  // Serves a page file through page_files_.
  void servePageFile(ResponseWriter& w, const char* content_type,
                     const std::string& path);
  // Prints the line of a page file that cannot be read whole, at its first
  // failed read of the run (the start-up lines stay as they are).
  void reportUnreadablePage(const std::string& path);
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
  ReportedOnce unreadable_pages_;  // the page files reported unreadable
  Metrics metrics_;  // counted only with a metrics listener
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
  // The last walk's addresses and its list: a walk of the same addresses
  // (the same table version) reuses the addresses, and one that finds the
  // same names gives the same list.
  struct WalkMemo {
    std::uint64_t version = 0;
    std::shared_ptr<const std::vector<std::string>> ips;
    std::shared_ptr<const PresentList> list;
  };
  // A leaf lock, taken under mu or alone.
  Mutex walk_mu_;
  // The walk that has not started yet: callers join it until it starts.
  std::shared_ptr<Walk> next_walk_ GUARDED_BY(walk_mu_);
  WalkMemo walk_memo_ GUARDED_BY(walk_mu_);

  // Owned; thread-safe by itself; borrows Database's pool. Null unless
  // Database is the PostgreSQL store.
  const std::unique_ptr<PgPresence> shared_presence_;
  // The list of the shared presence kept for listShared.
  struct SharedList {
    std::shared_ptr<const PresentList> list;
    std::unordered_set<std::string> ips;  // the addresses listed
    Clock::time_point read;               // when its read began
    std::uint64_t writes = 0;             // Database->UserWrites() then
  };
  // Reads the list anew unless the kept one is still fresh; null on a
  // failure (printed).
  std::shared_ptr<const SharedList> readShared() EXCLUDES(shared_mu_);
  // Whether `kept` may still answer at `now`.
  bool sharedFresh(const SharedList& kept, Clock::time_point now) const;
  SharedRead<std::shared_ptr<const SharedList>> shared_reads_{1};
  // A leaf lock over the kept list.
  Mutex shared_mu_;
  std::shared_ptr<const SharedList> shared_list_ GUARDED_BY(shared_mu_);

  // A leaf lock over the last length reply.
  Mutex length_mu_;
  std::int64_t length_ GUARDED_BY(length_mu_) = -1;
  std::shared_ptr<const SharedBody> length_reply_ GUARDED_BY(length_mu_);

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
