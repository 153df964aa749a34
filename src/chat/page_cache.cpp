/*
 * Finds, shares and keeps rendered pages. pages_ owns the pages that fit its limits, while held_
 * has only weak references to pages it refused. Find yields a page, another request's flight to
 * Wait on, or the turn to render, which ends in Finish.
 */
#include "chat/page_cache.h"

#include <utility>

namespace parley {

MessagePageCache::MessagePageCache(Options options)
    : pages_(pageLimits(options),
             [](const std::shared_ptr<const SharedBody>& page) {
               return page->MemoryUse();
             }),
      held_({options.max_pages}) {}

void MessagePageCache::SetOptions(Options options) {
  pages_.SetLimits(pageLimits(options));
  held_.SetLimits({options.max_pages});
}

std::shared_ptr<const SharedBody> MessagePageCache::kept(const PageKey& key) {
  if (auto page = pages_.Find(key)) return std::move(*page);
  // lock() gives null once the last holder has let go, so an expired entry reads as a miss.
  if (auto held = held_.Find(key)) return held->lock();
  return nullptr;
}

MessagePageCache::Lookup MessagePageCache::Find(const PageKey& key) {
  Lookup lookup;
  // Returns without joining a flight, so Finish later finds no leader and keeps nothing.
  if (!key.state.known) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    lookup.render_ = true;
    return lookup;
  }
  if ((lookup.page_ = kept(key))) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return lookup;
  }
  lookup.call_ = flights_.Join(key);
  if (!lookup.call_.leader()) {
    hits_.fetch_add(1, std::memory_order_relaxed);  // made by another request
    return lookup;
  }
  // A flight that ended between the look above and the join kept its page
  // before it ended.
  if ((lookup.page_ = kept(key))) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    lookup.call_.Finish(lookup.page_);
    return lookup;
  }
  // Finish stores the page under this copy of the key.
  lookup.key_ = key;
  lookup.render_ = true;
  ++renders_;
  misses_.fetch_add(1, std::memory_order_relaxed);
  return lookup;
}

void MessagePageCache::Finish(Lookup* lookup,
                              std::shared_ptr<const SharedBody> page,
                              bool whole) {
  if (!lookup->render_) return;
  // Ends the turn, so a second Finish on the same lookup does nothing.
  lookup->render_ = false;
  if (!lookup->call_.leader()) return;  // an unknown state: nothing is kept
  if (!whole) {
    lookup->call_.GiveUp();
    return;
  }
  // Kept before the flight ends: a request that finds no flight finds the
  // page.
  if (pages_.limits().max_entries != 0 && !pages_.Put(lookup->key_, page)) {
    held_.EraseIf(
        [](const std::weak_ptr<const SharedBody>& p) { return p.expired(); });
    held_.Put(lookup->key_, page);
  }
  lookup->call_.Finish(std::move(page));
}

std::shared_ptr<const SharedBody> MessagePageCache::Wait(Lookup* lookup) {
  const std::optional<std::shared_ptr<const SharedBody>>& page =
      lookup->call_.Wait();
  return page ? *page : nullptr;
}

std::size_t MessagePageCache::TEST_HeldPages() {
  // Swept first, so that only pages still alive are counted.
  held_.EraseIf(
      [](const std::weak_ptr<const SharedBody>& p) { return p.expired(); });
  return held_.Size();
}

}  // namespace parley
