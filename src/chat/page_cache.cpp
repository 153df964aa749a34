#include "chat/page_cache.h"

#include <algorithm>
#include <utility>

#include "util/once_result.h"

namespace parley {

// A page being made for a key. The key is set before the flight is shared;
// its waiters wait for the page without the cache's mu_, so that the many
// viewers of a new state go on together when it is made.
struct MessagePageCache::Flight {
  PageKey key;
  // Published once the flight ends; null when the page could not be made.
  OnceResult<std::shared_ptr<const SharedBody>> page;
};

MessagePageCache::Lookup::Lookup(Lookup&& other) noexcept
    : cache_(other.cache_),
      flight_(std::move(other.flight_)),
      page_(std::move(other.page_)),
      render_(other.render_) {
  other.render_ = false;
}

MessagePageCache::Lookup& MessagePageCache::Lookup::operator=(
    Lookup&& other) noexcept {
  if (this != &other) {
    if (render_ && flight_) cache_->endFlight(flight_, nullptr);
    cache_ = other.cache_;
    flight_ = std::move(other.flight_);
    page_ = std::move(other.page_);
    render_ = other.render_;
    other.render_ = false;
  }
  return *this;
}

MessagePageCache::Lookup::~Lookup() {
  if (render_ && flight_) cache_->endFlight(flight_, nullptr);
}

MessagePageCache::MessagePageCache() : MessagePageCache(Options()) {}

MessagePageCache::MessagePageCache(Options options) : options_(options) {}

MessagePageCache::Lookup MessagePageCache::Find(const PageKey& key) {
  Lookup lookup;
  lookup.cache_ = this;
  if (!key.state.known) {
    lookup.render_ = true;
    return lookup;
  }
  MutexLock lock(&mu_);
  for (Entry& entry : entries_) {
    if (entry.key.SameAs(key)) {
      entry.used = ++use_clock_;
      lookup.page_ = entry.page;
      return lookup;
    }
  }
  dropReleasedLocked();
  for (const Held& held : held_) {
    if (!held.key.SameAs(key)) continue;
    // Its last holder may have let go since dropReleasedLocked looked.
    if (std::shared_ptr<const SharedBody> page = held.page.lock()) {
      lookup.page_ = std::move(page);
      return lookup;
    }
  }
  for (const std::shared_ptr<Flight>& flight : flights_) {
    if (flight->key.SameAs(key)) {
      lookup.flight_ = flight;
      return lookup;
    }
  }
  lookup.flight_ = std::make_shared<Flight>();
  lookup.flight_->key = key;
  lookup.render_ = true;
  flights_.push_back(lookup.flight_);
  ++renders_;
  return lookup;
}

void MessagePageCache::Finish(Lookup* lookup,
                              std::shared_ptr<const SharedBody> page,
                              bool whole) {
  if (!lookup->render_) return;
  lookup->render_ = false;
  if (!lookup->flight_) return;  // an unknown state: nothing is kept
  endFlight(lookup->flight_, whole ? std::move(page) : nullptr);
}

void MessagePageCache::endFlight(const std::shared_ptr<Flight>& flight,
                                 std::shared_ptr<const SharedBody> page) {
  {
    MutexLock lock(&mu_);
    flights_.erase(std::remove(flights_.begin(), flights_.end(), flight),
                   flights_.end());
    if (page) {
      Entry entry;
      entry.key = flight->key;
      entry.page = page;
      keepLocked(std::move(entry));
    }
  }
  flight->page.Publish(std::move(page));
}

std::shared_ptr<const SharedBody> MessagePageCache::Wait(Lookup* lookup) {
  // Published after the page was kept: a request that finds no flight
  // finds the page.
  return lookup->flight_->page.Wait();
}

void MessagePageCache::keepLocked(Entry entry) {
  const std::size_t size = entry.page->MemoryUse();
  if (options_.max_pages == 0) return;
  if (size > options_.max_bytes) {
    dropReleasedLocked();
    held_.push_back(Held{std::move(entry.key), entry.page});
    return;
  }
  entry.kept = entry.used = ++use_clock_;
  const StoreState state = entry.key.state;
  entries_.push_back(std::move(entry));
  for (;;) {
    std::size_t bytes = 0;
    for (const Entry& e : entries_) bytes += e.page->MemoryUse();
    if (bytes <= options_.max_bytes && entries_.size() <= options_.max_pages) {
      return;
    }
    // The page to drop: one of another state, kept longest ago; else the
    // one of this state sent least lately. The page just kept is the newest
    // of both orders and goes last.
    auto drop = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!it->key.state.SameAs(state) &&
          (drop == entries_.end() || it->kept < drop->kept)) {
        drop = it;
      }
    }
    if (drop == entries_.end()) {
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (drop == entries_.end() || it->used < drop->used) drop = it;
      }
    }
    entries_.erase(drop);
  }
}

void MessagePageCache::dropReleasedLocked() {
  held_.erase(std::remove_if(held_.begin(), held_.end(),
                             [](const Held& h) { return h.page.expired(); }),
              held_.end());
}

std::size_t MessagePageCache::TEST_HeldPages() {
  MutexLock lock(&mu_);
  dropReleasedLocked();
  return held_.size();
}

std::size_t MessagePageCache::TEST_Pages() {
  MutexLock lock(&mu_);
  return entries_.size();
}

std::size_t MessagePageCache::TEST_Bytes() {
  MutexLock lock(&mu_);
  std::size_t bytes = 0;
  for (const Entry& e : entries_) bytes += e.page->MemoryUse();
  return bytes;
}

std::uint64_t MessagePageCache::TEST_Renders() {
  MutexLock lock(&mu_);
  return renders_;
}

}  // namespace parley
