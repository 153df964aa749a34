// EventFeed::catchUp: one look at the store, and the changes it found
// since the last look, appended to the log and sent.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chat/events.h"
#include "chat/user_row_changes.h"
#include "util/ascii.h"

namespace parley {

void EventFeed::catchUp() {
  std::vector<std::int64_t> deletes;
  bool deleting = false;
  std::uint64_t begun = 0;
  {
    MutexLock lock(&pending_mu_);
    deletes.swap(pending_deletes_);
    deleting = deleting_ > 0;
    begun = deletes_begun_;
  }
  struct Seen {
    std::int64_t id = 0;
    std::string sender, time, content;
    int rows = 0;
    bool big = false;
  };
  std::vector<Seen> seen;
  bool same = false;
  StoreState state;
  Store::WindowQuery query;
  query.above = max_id_;
  query.limit = static_cast<std::int64_t>(kCatchUpLimit) + 1;
  query.newest = false;
  query.report = false;  // the requests that meet a failure print it
  Store::WindowTotals totals;
  const bool based = based_;
  const StoreState known = state_;
  const bool read = store_->MessagesWindowGet(
      std::nullopt, query,
      [&](const Store::WindowHead& head) {
        state = head.state;
        same = based && deletes.empty() && head.state.SameAs(known);
        return !same;
      },
      [&](const Message& m) {
        const std::int64_t id =
            static_cast<std::int64_t>(DecimalValue(m.Id).value_or(0));
        if (!seen.empty() && seen.back().id == id) {
          ++seen.back().rows;
          return;
        }
        // A content too long for an event is not copied: a reset stands
        // for it.
        const bool big = m.Content.size() > kMaxEventContent;
        seen.push_back({id, std::string(m.SenderUsername),
                        std::string(m.Timestamp),
                        big ? std::string() : std::string(m.Content), 1, big});
      },
      &totals);
  if (!read) {
    MutexLock lock(&pending_mu_);
    pending_deletes_.insert(pending_deletes_.end(), deletes.begin(),
                            deletes.end());
    return;
  }
  if (same) return;
  // The user rows are read again only when their digest moved (and at the
  // first look): a post or a delete changes none of them.
  std::shared_ptr<const UserRows> rows =
      !based_ || totals.users != users_ ? store_->UserRowsGet(false).rows
                                        : rows_;
  if (!based_ && !rows) return;
  if (!based_) {
    based_ = true;
    state_ = state;
    count_ = totals.count;
    max_id_ = totals.max_id;
    known_max_ = max_id_;
    users_ = totals.users;
    rows_ = rows;
    return;
  }
  bool reset = seen.size() > kCatchUpLimit;
  std::vector<Change> changes;
  std::int64_t expected = count_;
  for (const std::int64_t id : deletes) {
    // Only a message the model counted is uncounted: one that came and went
    // between two looks was never seen.
    if (id > known_max_ && seen_ids_.erase(id) == 0) continue;
    Change change;
    change.kind = Change::Kind::kDelete;
    change.id = id;
    changes.push_back(std::move(change));
    --expected;
  }
  for (Seen& s : seen) {
    if (s.rows > 1 || s.big) reset = true;
    Change change;
    change.kind = Change::Kind::kMessage;
    change.id = s.id;
    change.sender = std::move(s.sender);
    change.time = std::move(s.time);
    change.content = std::move(s.content);
    seen_ids_.insert(s.id);
    changes.push_back(std::move(change));
    ++expected;
  }
  {
    MutexLock lock(&pending_mu_);
    deleting = deleting || deleting_ > 0 || deletes_begun_ != begun;
  }
  bool deferred = false;
  if (expected != totals.count) {
    // A delete of ours that has not been noted yet explains it: the next
    // look, once it is, finds the count again.
    if (deleting) {
      deferred = true;
    } else {
      reset = true;
    }
  }
  std::shared_ptr<std::unordered_set<std::string>> zoned;
  std::vector<std::pair<std::string, std::string>> renames;  // from, to
  const bool users_changed = totals.users != users_;
  if (users_changed) {
    if (!rows || !rows_) {
      reset = true;
    } else {
      // Messages above the last look's largest id came with this look,
      // under the names read now.
      const std::int64_t known = max_id_;
      UserRowChanges c = CompareUserRows(
          *rows_, *rows, kCatchUpLimit, kMaxRenames,
          [this, known](const std::string& ip) {
            return store_->AnyMessageFrom(ip, known);
          });
      reset = reset || c.reset;
      if (!c.zoned.empty()) {
        zoned = std::make_shared<std::unordered_set<std::string>>(
            std::move(c.zoned));
      }
      renames = std::move(c.renames);
    }
  }
  if (reset || !deferred) {
    state_ = state;
    count_ = totals.count;
  } else {
    state_ = StoreState();  // looked at again next time
    count_ = expected;
  }
  max_id_ = std::max(max_id_, totals.max_id);
  // The rows are kept with the digest they were compared under: rows read
  // after a change that the digest did not see yet are compared at the
  // next look.
  if (users_changed && rows) {
    users_ = totals.users;
    rows_ = rows;
  }
  // Every message up to the largest id that existed during a look with no
  // delete of ours under way was seen by it: a later delete of one of them
  // is of a counted message.
  if (reset || !deleting || seen_ids_.size() > kSeenLimit) {
    known_max_ = max_id_;
    seen_ids_.clear();
  }
  if (reset) {
    changes.clear();
    Change change;
    change.rows = rows_;
    changes.push_back(std::move(change));
  } else {
    for (auto& [from, to] : renames) {
      Change change;
      change.kind = Change::Kind::kRename;
      change.sender = std::move(from);
      change.content = std::move(to);
      changes.push_back(std::move(change));
    }
    if (zoned) {
      Change change;
      change.only = std::move(zoned);
      change.rows = rows_;
      changes.push_back(std::move(change));
    }
  }
  if (changes.empty()) return;
  log_.Append(std::move(changes));
  fanOut();
}

}  // namespace parley
