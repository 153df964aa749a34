// MessagePageCache: message pages kept for the store state, zone and
// template they were made from, and made once while the viewers who want
// one wait.
#ifndef PARLEY_CHAT_PAGE_CACHE_H_
#define PARLEY_CHAT_PAGE_CACHE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/shared_body.h"
#include "store/store_state.h"
#include "util/bounded_cache.h"
#include "util/single_flight.h"

namespace parley {

// What a message page is made of, besides the code: the state of the store
// that was listed, the rules of the viewer's zone (Zone::Rules) and the
// template's bytes as the page-file cache holds them. Equal keys make equal
// pages. The key holds both pointers, so that neither address can be
// reused by other rules or bytes while the key lives.
struct PageKey {
  StoreState state;
  std::shared_ptr<const void> zone;  // null: UTC
  std::shared_ptr<const std::string> page_template;

  bool SameAs(const PageKey& other) const {
    return state.SameAs(other.state) && zone == other.zone &&
           page_template == other.page_template;
  }
  struct Same {
    bool operator()(const PageKey& a, const PageKey& b) const {
      return a.SameAs(b);
    }
  };
  struct Hash {
    std::size_t operator()(const PageKey& k) const {
      const std::hash<const void*> ptr;
      return std::hash<std::uint64_t>()(k.state.change ^
                                        (k.state.source[1] << 1)) ^
             (ptr(k.zone.get()) << 1) ^ (ptr(k.page_template.get()) << 2);
    }
  };
};

// Owned by MessagePages. Thread-safe; its locks (the kept pages', the held
// pages', the in-flight pages') are leaves, never held while a page is
// made, compressed or sent, nor while a request waits for a page.
//
// Memory: the pages kept (their bytes and, once made, their compressed
// streams) stay within max_bytes and max_pages, the page least lately sent
// going first. A page larger than max_bytes by itself is not kept: it is
// found again only while a reply still holds it, so that the slow readers
// of one large page share one copy. Capacity zero keeps nothing.
class MessagePageCache {
 public:
  struct Options {
    std::size_t max_bytes = std::size_t{64} << 20;
    std::size_t max_pages = 64;
  };
  using Flights =
      SingleFlight<PageKey, std::shared_ptr<const SharedBody>, PageKey::Same>;

  // What Find tells one request.
  class Lookup {
   public:
    // The kept page for the key: send it.
    const std::shared_ptr<const SharedBody>& page() const { return page_; }
    // This request is to make the page and Finish it; the others that ask
    // for the key meanwhile wait for it. A renderer that does not Finish
    // lets its waiters go, to make the page themselves.
    bool render() const { return render_; }
    // Another request makes the page: Wait for it.
    bool wait() const { return call_.joined() && !page_ && !render_; }

   private:
    friend class MessagePageCache;
    PageKey key_;
    Flights::Call call_;
    std::shared_ptr<const SharedBody> page_;
    bool render_ = false;
  };

  MessagePageCache() : MessagePageCache(Options()) {}
  explicit MessagePageCache(Options options);
  MessagePageCache(const MessagePageCache&) = delete;
  MessagePageCache& operator=(const MessagePageCache&) = delete;

  // For a request that read `key` in its store transaction: the kept page
  // (or the large page that a reply still holds), or the page some other
  // request is making (wait), or the request's turn to make it (render).
  // An unknown state is never kept: render, without a flight for others.
  Lookup Find(const PageKey& key);
  // The renderer's page: kept, and given to the requests that wait for
  // it, when `whole` (every row of the key's state was listed); otherwise
  // they make it themselves. REQUIRES: lookup->render().
  void Finish(Lookup* lookup, std::shared_ptr<const SharedBody> page,
              bool whole);
  // Waits for the page of a flight another request makes; null when that
  // request could not make it. REQUIRES: lookup->wait().
  std::shared_ptr<const SharedBody> Wait(Lookup* lookup);

  // Replaces the bounds and drops every page (max_pages 0: keep nothing).
  void SetOptions(Options options);

  // Pages kept, large pages that replies still hold, the kept pages'
  // memory, and pages made so far (for tests).
  std::size_t TEST_Pages() { return pages_.Size(); }
  std::size_t TEST_HeldPages();
  std::size_t TEST_Bytes() { return pages_.Bytes(); }
  std::uint64_t TEST_Renders() const { return renders_.load(); }
  // Look-ups answered by a kept page or another request's (hits), and
  // those that made their own (misses), for metrics.
  std::uint64_t Hits() const { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t Misses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  template <typename V>
  using Cache = BoundedCache<PageKey, V, PageKey::Same, PageKey::Hash>;
  static Cache<std::shared_ptr<const SharedBody>>::Limits pageLimits(
      const Options& o) {
    return {o.max_pages, o.max_bytes};
  }
  // The kept or held page for `key`, or null.
  std::shared_ptr<const SharedBody> kept(const PageKey& key);

  Cache<std::shared_ptr<const SharedBody>> pages_;
  // Pages over max_bytes, known while anyone else holds them.
  Cache<std::weak_ptr<const SharedBody>> held_;
  Flights flights_;
  std::atomic<std::uint64_t> renders_{0};
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

}  // namespace parley

#endif  // PARLEY_CHAT_PAGE_CACHE_H_
