// Change and ChangeLog: the numbered changes of what the message listing
// shows, as the event streams send them, with a bounded window of recent
// ones for clients that resume.
#ifndef PARLEY_CHAT_CHANGE_LOG_H_
#define PARLEY_CHAT_CHANGE_LOG_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/user_rows.h"
#include "util/mutex.h"

namespace parley {

// One change. Immutable once appended; shared by pointer between threads.
struct Change {
  enum class Kind {
    kMessage,  // a message appeared: id, sender, time (UTC), content
    kDelete,   // message `id` is gone
    kReset,    // what a viewer shows must be read anew
    kRename,   // the messages shown from `sender` are now from `content`
  };

  std::uint64_t seq = 0;  // given by ChangeLog::Append
  Kind kind = Kind::kReset;
  std::int64_t id = 0;
  // As the listing fills them: the sender's name, the UTC time text and the
  // content, each "" once the listing's row had a NULL before it.
  std::string sender;
  std::string time;
  std::string content;
  // A reset concerns only the viewers at these addresses when set, every
  // viewer when null.
  std::shared_ptr<const std::unordered_set<std::string>> only;
  // For a reset: the user rows as they were found with it (the viewers'
  // zones from then on); null when they could not be read.
  std::shared_ptr<const UserRows> rows;

  bool Concerns(const std::string& viewer) const {
    return only == nullptr || only->count(viewer) > 0;
  }
};

// The changes numbered from `start` + 1 on, of which the last `window` are
// kept, and fewer when their texts come to more than `max_bytes` (the
// newest is always kept). Thread-safe; its mutex is a leaf.
class ChangeLog {
 public:
  ChangeLog(std::uint64_t start, std::size_t window,
            std::size_t max_bytes = std::size_t{16} << 20);

  // Numbers the changes in order, following the last one, and keeps them.
  // Returns the number of the last change (Last()).
  std::uint64_t Append(std::vector<Change> changes) EXCLUDES(mu_);
  // The number of the last change: `start` before the first.
  std::uint64_t Last() const EXCLUDES(mu_);
  // Appends to *out every change numbered above `after`, in order, and
  // returns true; returns false (appending nothing) when some of them are
  // no longer kept, or when `after` is above Last() (a number this log
  // never gave).
  bool After(std::uint64_t after,
             std::vector<std::shared_ptr<const Change>>* out) const
      EXCLUDES(mu_);

 private:
  const std::size_t window_;
  const std::size_t max_bytes_;
  mutable Mutex mu_;
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t last_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<const Change>> kept_ GUARDED_BY(mu_);
};

}  // namespace parley

#endif  // PARLEY_CHAT_CHANGE_LOG_H_
