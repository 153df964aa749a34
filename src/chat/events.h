// EventFeed: what changes in the message listing, learnt from the store
// (while streams are open, after every write of this server and about once
// a second for another process's writes; otherwise at the next /history or
// stream opening), numbered in a ChangeLog and sent to the open event
// streams, each formatted once per viewer zone.
#ifndef PARLEY_CHAT_EVENTS_H_
#define PARLEY_CHAT_EVENTS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chat/change_log.h"
#include "http/event_stream.h"
#include "store/pg_listener.h"
#include "store/store.h"
#include "util/mutex.h"
#include "zones/zone_cache.h"

namespace parley {

// How the feed learns changes. It keeps a model of the store: the state
// its last look read (store_state.h), the number of messages and the
// largest id, the user rows and their digest. A look that finds the same
// state is done. Otherwise, in one read transaction, it reads the messages
// above the largest id (each a `message` change, oldest first) and the
// totals; the deletes this server noted (Deleted) become `delete` changes;
// and the user rows are read when their digest has moved. Whatever the
// model cannot explain is a `reset`: more new messages than kCatchUpLimit,
// a message longer than kMaxEventContent, a message listed more than once
// (an address with several user rows), a count that does not add up (a
// delete by someone else), a changed name, a removed user row, a new one
// of an address that has older messages, or any other change of the digest
// (every viewer); a changed zone alone, or the first user row of an
// address without older messages (a registration), only for the viewers
// at that address. A change made in place by another process to a
// message's content, sender or time is not seen.
//
// Presence is sent too, as `event: presence` with `data: {"users":[...]}`
// (the names present, as /users lists them, sorted) and no `id:` line: it
// is the state now rather than a change, so it takes no number of the log,
// and a resuming client (whose last event id it leaves as it was) is sent
// it anew when its stream opens. It is sent once right after a stream
// opens and to every stream whenever the names differ from the last ones
// sent, looked at once a poll while streams are open; each such event is
// formatted once and shared by every stream.
//
// Thread-safe. Locks, in order: feed_mu_ (one look at a time) -> the
// store's reads -> the leaves (the log's, pending_mu_, open_mu_, wake_mu_,
// presence_mu_); presence_look_mu_ (one presence look at a time) -> what
// `present` takes (the server's mu) -> presence_mu_. The hooks take only
// leaves, so they may be called under any lock.
class EventFeed {
 public:
  static constexpr std::size_t kCatchUpLimit = 256;
  static constexpr std::size_t kSeenLimit = 65536;
  // More renames than this found by one look are a reset.
  static constexpr std::size_t kMaxRenames = 16;
  // A message whose content is longer is not carried by an event (nor kept
  // in the log): its viewers get a reset and read it with /history.
  static constexpr std::size_t kMaxEventContent = 256 * 1024;
  // A presence event lists the names present up to this many; past it, it
  // carries their count alone (`{"count":N}`), sent when the count changes.
  static constexpr std::size_t kPresenceListLimit = 1000;

  struct Options {
    EventStreamHub::Options streams;
    // How often the store is looked at while streams are open, and open
    // streams' clients marked present.
    std::chrono::milliseconds poll{1000};
    // How many recent changes are kept for clients that resume.
    std::size_t window = 4096;
  };

  // Borrows `store` and `zones` for its life; `keep_present` is called with the
  // addresses of the open streams' clients once a poll, on the feed's presence
  // thread, holding no lock of the feed's. `present`, called with the address
  // of an open stream's client (present itself) after that, and when a stream
  // opens (on its request's thread) unless the names were looked at less than a
  // poll ago, cleans up presence and returns the names present as /users lists
  // them; it is called holding presence_look_mu_ alone. With `listener` (on a
  // store that several servers share), every write of this server is notified
  // to the others, and a notification of another's makes the feed look at once,
  // on a thread of the listener's own.
  EventFeed(Store* store, ZoneCache* zones,
            std::function<void(const std::vector<std::string>&)> keep_present,
            std::function<std::vector<std::string>(const std::string&)> present,
            Options options, std::unique_ptr<PgListener> listener = nullptr);
  // Stops the feed's threads and the streams' (closing every stream).
  ~EventFeed();
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // Hooks for this server's writes, called after each write ends: while a
  // stream is open (or opening), the feed looks at the store soon, on its
  // own thread; otherwise the next look finds the write.
  void Wrote() EXCLUDES(wake_mu_);
  // Around a delete of this server: Deleting before it runs, Deleted after
  // it, with the id of the message it removed (nullopt when none). While a
  // delete runs, a count that does not add up waits for it instead of
  // being a reset.
  void Deleting() EXCLUDES(pending_mu_);
  void Deleted(std::optional<std::int64_t> id) EXCLUDES(wake_mu_, pending_mu_);

  // Looks at the store now; returns the number of the last change, so
  // that every change committed before the call is numbered at most that.
  std::uint64_t CatchUp() EXCLUDES(feed_mu_);

  // Takes the socket `fd` of a request for events from `viewer`: sends the
  // reply head (for HTTP `version` 10 or 11) and a first comment, then
  // every change numbered above `after` (a `reset` when some of those are
  // no longer known), or from now on when `after` is not set.
  void Open(int fd, int version, const std::string& viewer,
            std::optional<std::uint64_t> after)
      EXCLUDES(feed_mu_, open_mu_, presence_look_mu_, presence_mu_);

  // The streams open now.
  std::size_t OpenCount() const { return hub_.OpenCount(); }
  const ChangeLog& Log() const { return log_; }

 private:
  struct Viewer;
  struct ShardViewers;

  // The feed's thread: the looks.
  void run() EXCLUDES(wake_mu_);
  // The presence thread: once a poll while streams are open, marks their
  // clients present and looks at the names present. Apart from the looks,
  // so that a change never waits behind a presence look (on a shared
  // store, a list of everyone present).
  void runPresence() EXCLUDES(wake_mu_);
  void catchUp() REQUIRES(feed_mu_) EXCLUDES(pending_mu_);
  // Has every shard deliver what it has not sent yet.
  void fanOut();
  // Looks at the names present with `present_` (`ip` an open stream's
  // client) unless, without `force`, they were looked at less than a poll
  // ago; when they differ from the last ones, keeps their event and posts
  // it to every stream.
  void lookPresence(const std::string& ip, bool force)
      EXCLUDES(presence_look_mu_, presence_mu_);
  // The presence event kept (null before the first look).
  std::shared_ptr<const std::string> presenceText() const
      EXCLUDES(presence_mu_);
  // On the thread of `shard`: sends each of its viewers the changes after
  // its cursor.
  void deliver(int shard);

  Store* const store_;
  ZoneCache* const zones_;
  const std::function<void(const std::vector<std::string>&)> keep_present_;
  const std::function<std::vector<std::string>(const std::string&)> present_;
  const Options options_;
  ChangeLog log_;

  Mutex feed_mu_;
  // Looks begun so far; incremented under feed_mu_, read without it.
  std::atomic<std::uint64_t> looks_begun_{0};
  bool based_ GUARDED_BY(feed_mu_) = false;
  StoreState state_ GUARDED_BY(feed_mu_);
  std::int64_t count_ GUARDED_BY(feed_mu_) = 0;
  std::int64_t max_id_ GUARDED_BY(feed_mu_) = 0;
  std::uint64_t users_ GUARDED_BY(feed_mu_) = 0;  // the user rows' digest
  // The ids the model counted: every existing one up to known_max_, and
  // those in seen_ids_ above it (seen while a delete of ours was under way,
  // at most kSeenLimit).
  std::int64_t known_max_ GUARDED_BY(feed_mu_) = 0;
  std::unordered_set<std::int64_t> seen_ids_ GUARDED_BY(feed_mu_);
  std::shared_ptr<const UserRows> rows_ GUARDED_BY(feed_mu_);

  // Streams opening or open: counted from the start of Open to the
  // stream's end.
  std::atomic<std::size_t> watching_{0};

  Mutex pending_mu_;
  std::vector<std::int64_t> pending_deletes_ GUARDED_BY(pending_mu_);
  int deleting_ GUARDED_BY(pending_mu_) = 0;  // deletes running
  std::uint64_t deletes_begun_ GUARDED_BY(pending_mu_) = 0;

  // The addresses of the open streams' clients, one entry per stream.
  Mutex open_mu_;
  std::unordered_map<std::string, std::size_t> open_ GUARDED_BY(open_mu_);

  Mutex presence_look_mu_;
  // The names of the last presence look, sorted.
  std::vector<std::string> present_names_ GUARDED_BY(presence_look_mu_);
  // A leaf: the event of those names and when they were looked at.
  mutable Mutex presence_mu_;
  std::shared_ptr<const std::string> presence_text_ GUARDED_BY(presence_mu_);
  std::chrono::steady_clock::time_point presence_at_ GUARDED_BY(presence_mu_);

  Mutex wake_mu_;
  CondVar wake_;
  CondVar presence_wake_;  // for stop_ alone
  bool woken_ GUARDED_BY(wake_mu_) = false;
  bool stop_ GUARDED_BY(wake_mu_) = false;

  // Each touched only on its shard's thread (but for its pending flag).
  std::vector<std::unique_ptr<ShardViewers>> shards_;
  // Destroyed before shards_, so that no job of a shard outlives them.
  EventStreamHub hub_;
  std::thread thread_;
  std::thread presence_thread_;
  // Null unless the store is shared; used by listen_thread_ (and its
  // RequestNotify and Interrupt by any thread).
  const std::unique_ptr<PgListener> listener_;
  std::thread listen_thread_;
};

// The value of the first `name=value` pair of a query ("a=1&b=2"), as sent
// (not decoded); "" for a name without "="; nullopt when absent.
std::optional<std::string_view> QueryValue(std::string_view query,
                                           std::string_view name);

}  // namespace parley

#endif  // PARLEY_CHAT_EVENTS_H_
