// Presence: which client addresses polled within the presence window, and
// the lists /users answers with.
#ifndef PARLEY_CHAT_PRESENCE_H_
#define PARLEY_CHAT_PRESENCE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "chat/presence_table.h"
#include "http/shared_body.h"
#include "store/pg_presence.h"
#include "store/shared_read.h"
#include "store/store.h"
#include "util/bounded_cache.h"
#include "util/mutex.h"
#include "util/single_flight.h"

namespace parley {

// Owned by Server; borrows its mu, its Connected (guarded by mu) and its
// store, and owns the shared presence (null unless the store is
// PostgreSQL, where presence is kept in the database for every server and
// Connected stays empty). Thread-safe. Its own locks (the in-flight walk,
// the kept walk and shared list) are leaves; a walk's flight is closed
// under mu. A failed read of the shared presence is printed, and the
// caller is then listed alone, as a guest.
class Presence {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a list of the shared presence, once read, answers /users on
  // this server (or until this server writes user rows).
  static constexpr std::chrono::milliseconds kSharedListAge{500};

  // The present with their names, and the /users reply body that lists
  // them.
  struct List {
    std::vector<std::string> names;
    std::shared_ptr<const SharedBody> reply;
  };

  Presence(Mutex* mu, PresenceTable* connected, Store* store,
           std::unique_ptr<PgPresence> shared);
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // Creates the shared presence's table, when there is one.
  void CreateTable();
  // Records a sighting of `ip` now.
  void Record(std::string_view ip) EXCLUDES(*mu_);
  // Removes the entries not seen within the presence window (the shared
  // presence removes its own).
  void Expire() EXCLUDES(*mu_);
  // Marks the addresses seen now, without cleaning up (the clients of open
  // event streams stay present).
  void Keep(const std::vector<std::string>& ips) EXCLUDES(*mu_);
  // For a caller whose sighting was recorded and expired: the present as a
  // walk of Connected that began after it asked found them (callers that
  // ask while a walk waits to start share it), or on the shared presence a
  // list read at most kSharedListAge ago, with the caller added when it is
  // not in it yet.
  std::shared_ptr<const List> ListFor(const std::string& ip) EXCLUDES(*mu_);
  // How many are present (on the shared presence: in the list last read).
  std::size_t Count() EXCLUDES(*mu_);

  // Replaces the clock (steady_clock::now by default). Call before serving.
  void SetClock(std::function<Clock::time_point()> now) {
    now_ = std::move(now);
  }
  // How many walks and shared lists are kept (1; 0: every list is made
  // anew). Call before serving.
  void SetCapacity(std::size_t lists);

 private:
  // The last walk's addresses and list: a walk of the same addresses (the
  // same table version) reuses the addresses, and one that finds the same
  // names gives the same list.
  struct WalkMemo {
    std::uint64_t version = 0;
    std::shared_ptr<const std::vector<std::string>> ips;
    std::shared_ptr<const List> list;
    StoreState names_state;  // the store's state the list's names are of
  };
  struct SharedList {
    std::shared_ptr<const List> list;
    std::unordered_set<std::string> ips;  // the addresses listed
    Clock::time_point read;               // when its read began
    std::uint64_t writes = 0;             // store_->UserWrites() then
  };

  std::shared_ptr<const List> listLocal() EXCLUDES(*mu_);
  // One walk; `started` runs under mu just before it.
  std::shared_ptr<const List> walk(const std::function<void()>& started)
      EXCLUDES(*mu_);
  std::shared_ptr<const List> listShared(const std::string& ip);
  // The kept shared list when it may still answer, else null.
  std::shared_ptr<const SharedList> freshShared();
  // Reads the list anew unless a fresh one was kept meanwhile; null on a
  // failure (printed).
  std::shared_ptr<const SharedList> readShared();

  Mutex* const mu_;
  PresenceTable* const connected_ PT_GUARDED_BY(mu_);
  Store* const store_;
  const std::unique_ptr<PgPresence> shared_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  SingleFlight<int, std::shared_ptr<const List>> walks_;
  BoundedCache<int, WalkMemo> memo_{{1}};
  SharedRead<std::shared_ptr<const SharedList>> shared_reads_{1};
  BoundedCache<int, std::shared_ptr<const SharedList>> shared_lists_{{1}};
};

}  // namespace parley

#endif  // PARLEY_CHAT_PRESENCE_H_
