// UserRows: every address's user row as one read transaction found them.
// UserRowCache: single user rows kept between read transactions, with the
// record of this process's commits that tells whether they still hold.
#ifndef PARLEY_STORE_USER_ROWS_H_
#define PARLEY_STORE_USER_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/store_state.h"
#include "util/mutex.h"

namespace parley {

// For each address held as text in `users`, the name and zone name of its
// row of lowest id, "" for NULL: what UserNameGet and UserGetTimezone yield
// for that address in the same transaction. An address held otherwise (a
// blob) equals no text and is left out. Immutable once made; shared by
// pointer between threads.
struct UserRows {
  struct Row {
    std::string username;
    std::string timezone;
  };

  StoreState state;  // the state of the transaction that read them
  std::unordered_map<std::string, Row> rows;

  // The name UserNameGet yields for `ip` ("" when it has no row).
  const std::string& NameOf(const std::string& ip) const {
    static const std::string kNone;
    const auto it = rows.find(ip);
    return it == rows.end() ? kNone : it->second.username;
  }
  // The zone name UserGetTimezone yields for `ip` ("" when it has no row).
  const std::string& ZoneOf(const std::string& ip) const {
    static const std::string kNone;
    const auto it = rows.find(ip);
    return it == rows.end() ? kNone : it->second.timezone;
  }
};

// What reads of single addresses found (whether the address has a user
// row; the id, name and zone name of its lowest-id row), kept for the
// states of the file in which they still hold, so that a request after a
// write reads only what the write may have changed.
//
// Entries hold in the state they were read in (the anchor). When a read
// transaction finds a later state, the entries are brought to it
// (Advance) only when every commit between the two states was one of this
// process's own and its record says which addresses' rows it may have
// changed: those entries are dropped, the rest hold. A change of the file's
// counter that this process's commits do not account for (another
// process's write, a write whose outcome is not known, another file in the
// path's place) drops every entry. So the cost of a write to the readers
// after it is the rows it changed, not the number of users nor the size of
// what they store.
//
// Every write of this process to the file is recorded between BeginWrite
// and EndWrite (Write does both). A write's record must say exactly whether
// it committed a change of the file (each committed change moves the
// counter by one) or else that it is not known (kUnknown).
//
// Bounds: an entry whose texts exceed kMaxEntryBytes together is not kept
// (its address's requests read it each time); the entries kept hold at
// most its capacity, kMaxBytes unless set (all are dropped when the next
// would pass it), counting kEntryCost for each besides its texts. Thread-safe; mu_ is a leaf lock.
class UserRowCache {
 public:
  static constexpr std::size_t kMaxEntryBytes = 1024;
  static constexpr std::size_t kEntryCost = 128;
  static constexpr std::size_t kMaxBytes = 16 << 20;
  // More addresses changed between two states than this drop every entry.
  static constexpr std::size_t kMaxChanged = 1024;

  // What a write may change: messages only, the rows of one address, or
  // anything (the schema).
  enum class Changes { kMessages, kUserRows, kAnything };
  // How a write ended.
  enum class Outcome {
    kNothing,    // committed no change (failed, or changed no row)
    kOneCommit,  // committed its change: the counter moved by one
    kUnknown,    // whatever else
  };

  struct Entry {
    bool has_row = false;
    std::int64_t id = 0;  // of the lowest-id row, when has_row
    std::string name;
    bool zone_known = false;  // `zone` holds the row's zone name
    std::string zone;
  };

  // One write's record: begun when made, ended by End or, at the latest,
  // when destroyed (as kUnknown: a write that threw).
  class Write {
   public:
    Write(UserRowCache* cache, Changes changes, std::string_view ip = {});
    ~Write();
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    void End(Outcome outcome);

   private:
    UserRowCache* const cache_;
    const Changes changes_;
    const std::string ip_;
    bool ended_ = false;
  };

  UserRowCache() = default;
  UserRowCache(const UserRowCache&) = delete;
  UserRowCache& operator=(const UserRowCache&) = delete;

  void BeginWrite() EXCLUDES(mu_);
  void EndWrite(Changes changes, std::string_view ip, Outcome outcome)
      EXCLUDES(mu_);

  // For a caller inside a read transaction in `state`: brings the entries
  // to `state` when they can be (see the class comment). Returns whether
  // entries for `state` may be found and put: false for an unknown state,
  // for one older than the entries', or while a write of this process is
  // under way and the state is not the entries' own.
  // REQUIRES: the caller's read transaction is open.
  bool Advance(const StoreState& state) EXCLUDES(mu_);
  // The entry of `ip` that holds in `state`, if kept.
  std::optional<Entry> Find(const StoreState& state, const std::string& ip)
      EXCLUDES(mu_);
  // For each of `ips` whose entry is kept for `state`: its name in
  // (*names)[i], and true in (*kept)[i] (both sized as `ips`).
  void FindNames(const StoreState& state, const std::vector<std::string>& ips,
                 std::vector<std::string>* names, std::vector<bool>* kept)
      EXCLUDES(mu_);
  // Keeps `entry`, read for `ip` in `state`, when the entries are still
  // `state`'s.
  void Put(const StoreState& state, const std::string& ip, Entry entry)
      EXCLUDES(mu_);
  // Whether some address has more than one user row, when known for
  // `state`; and keeping that.
  std::optional<bool> SeveralRows(const StoreState& state) EXCLUDES(mu_);
  void PutSeveralRows(const StoreState& state, bool several) EXCLUDES(mu_);

  // How many entries are kept (for tests).
  std::size_t TEST_Size() EXCLUDES(mu_);
  // Drops every entry and keeps at most `bytes` from then on (kMaxBytes
  // unless set); with 0, Advance always returns false.
  void SetCapacity(std::size_t bytes) EXCLUDES(mu_);

 private:
  // Drops every entry.
  void clearLocked() REQUIRES(mu_);

  Mutex mu_;
  int writing_ GUARDED_BY(mu_) = 0;  // writes begun and not ended
  StoreState anchor_ GUARDED_BY(mu_);  // the state the entries hold in
  // This process's commits since the anchor was set: how many, whether
  // one is not accounted for, and the addresses whose rows they changed.
  std::uint64_t commits_ GUARDED_BY(mu_) = 0;
  bool unknown_ GUARDED_BY(mu_) = false;
  bool rows_changed_ GUARDED_BY(mu_) = false;
  std::unordered_set<std::string> changed_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;  // of entries_, as kMaxBytes counts
  std::optional<bool> several_ GUARDED_BY(mu_);
  std::size_t capacity_ GUARDED_BY(mu_) = kMaxBytes;
};

}  // namespace parley

#endif  // PARLEY_STORE_USER_ROWS_H_
