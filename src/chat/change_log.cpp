/*
 * Numbers changes consecutively under one mutex and keeps the latest run of them, so that a caller
 * holding a number can fetch what followed it or learn that part is gone.
 */
#include "chat/change_log.h"

#include <utility>

namespace parley {

namespace {

std::size_t bytesOf(const Change& c) {
  return c.sender.size() + c.time.size() + c.content.size();
}

}  // namespace

ChangeLog::ChangeLog(std::uint64_t start, std::size_t window,
                     std::size_t max_bytes)
    : window_(window == 0 ? 1 : window), max_bytes_(max_bytes), last_(start) {}

std::uint64_t ChangeLog::Append(std::vector<Change> changes) {
  MutexLock lock(&mu_);
  for (Change& change : changes) {
    change.seq = ++last_;
    // Counted before the move below, which may empty the strings.
    bytes_ += bytesOf(change);
    kept_.push_back(std::make_shared<const Change>(std::move(change)));
    // The newest change stays even when it alone exceeds max_bytes_.
    while (kept_.size() > 1 &&
           (kept_.size() > window_ || bytes_ > max_bytes_)) {
      bytes_ -= bytesOf(*kept_.front());
      kept_.pop_front();
    }
  }
  return last_;
}

std::uint64_t ChangeLog::Last() const {
  MutexLock lock(&mu_);
  return last_;
}

bool ChangeLog::After(std::uint64_t after,
                      std::vector<std::shared_ptr<const Change>>* out) const {
  MutexLock lock(&mu_);
  if (after > last_) return false;
  if (after == last_) return true;
  // Numbers are consecutive: the first kept one tells where `after` is.
  const std::uint64_t first = kept_.empty() ? last_ + 1 : kept_.front()->seq;
  // With 8 to 10 kept, `after` 7 starts at index 0 and yields all three; 6 fails, since 7 is no
  // longer held.
  if (after + 1 < first) return false;
  for (std::size_t i = static_cast<std::size_t>(after + 1 - first);
       i < kept_.size(); ++i) {
    out->push_back(kept_[i]);
  }
  return true;
}

}  // namespace parley
