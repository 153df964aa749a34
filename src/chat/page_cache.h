// MessagePageCache: message pages kept for the store state, zone and
// template they were made from, and made once while the viewers who want
// one wait.
#ifndef PARLEY_CHAT_PAGE_CACHE_H_
#define PARLEY_CHAT_PAGE_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/shared_body.h"
#include "store/store_state.h"
#include "util/mutex.h"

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
};

// Owned by Server. Thread-safe. mu_ is a leaf lock: held only to look up,
// keep or drop pages, never while a page is made, compressed or sent, nor
// while a request waits for a page being made.
//
// Memory: the pages kept (their bytes and, once made, their compressed
// streams) stay within max_bytes and max_pages. When a page is kept beyond
// either, pages of other states than its own go first, those kept longest
// ago first; then the pages of its own state least lately sent. A page
// larger than max_bytes by itself is not kept: it is found again only while
// a reply still holds it (held_), so that the slow readers of one large page
// share one copy of it instead of each making its own.
class MessagePageCache {
 public:
  struct Options {
    std::size_t max_bytes = std::size_t{64} << 20;
    std::size_t max_pages = 64;
  };
  struct Flight;

  // What Find tells one request.
  class Lookup {
   public:
    Lookup() = default;
    Lookup(Lookup&& other) noexcept;
    Lookup& operator=(Lookup&& other) noexcept;
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    // A renderer that did not call Finish gives up here: the requests that
    // wait for it then make the page themselves.
    ~Lookup();

    // The kept page for the key: send it.
    const std::shared_ptr<const SharedBody>& page() const { return page_; }
    // This request is to make the page and Finish it; the others that ask
    // for the key meanwhile wait for it.
    bool render() const { return render_; }
    // Another request makes the page: Wait for it.
    bool wait() const { return flight_ != nullptr && !render_; }

   private:
    friend class MessagePageCache;
    MessagePageCache* cache_ = nullptr;
    std::shared_ptr<Flight> flight_;
    std::shared_ptr<const SharedBody> page_;
    bool render_ = false;
  };

  MessagePageCache();
  explicit MessagePageCache(Options options);
  MessagePageCache(const MessagePageCache&) = delete;
  MessagePageCache& operator=(const MessagePageCache&) = delete;

  // For a request that read `key` in its store transaction: the kept page
  // (or the large page that a reply still holds), or the page some other
  // request is making (wait), or the request's turn
  // to make it (render). An unknown state is never kept: render, without a
  // flight for others.
  Lookup Find(const PageKey& key) EXCLUDES(mu_);
  // The renderer's page: kept, and given to the requests that wait for
  // it, when `whole` (every row of the key's state was listed); otherwise
  // they make it themselves. REQUIRES: lookup.render().
  void Finish(Lookup* lookup, std::shared_ptr<const SharedBody> page,
              bool whole) EXCLUDES(mu_);
  // Waits for the page of a flight another request makes; null when that
  // request could not make it. REQUIRES: lookup.wait().
  std::shared_ptr<const SharedBody> Wait(Lookup* lookup) EXCLUDES(mu_);

  // Pages kept, their memory, and pages made so far (for tests).
  std::size_t TEST_Pages() EXCLUDES(mu_);
  // Large pages that replies still hold (for tests).
  std::size_t TEST_HeldPages() EXCLUDES(mu_);
  std::size_t TEST_Bytes() EXCLUDES(mu_);
  std::uint64_t TEST_Renders() EXCLUDES(mu_);

 private:
  struct Entry {
    PageKey key;
    std::shared_ptr<const SharedBody> page;
    std::uint64_t kept = 0;  // when it was kept, by use_clock_
    std::uint64_t used = 0;  // when it was last sent, by use_clock_
  };

  // A page over max_bytes, known for as long as anyone else holds it.
  struct Held {
    PageKey key;
    std::weak_ptr<const SharedBody> page;
  };

  void keepLocked(Entry entry) REQUIRES(mu_);
  // Forgets the held pages that nobody holds any longer.
  void dropReleasedLocked() REQUIRES(mu_);
  void endFlight(const std::shared_ptr<Flight>& flight,
                 std::shared_ptr<const SharedBody> page) EXCLUDES(mu_);

  // Constant after construction.
  const Options options_;

  Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::vector<Held> held_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Flight>> flights_ GUARDED_BY(mu_);
  std::uint64_t use_clock_ GUARDED_BY(mu_) = 0;
  std::uint64_t renders_ GUARDED_BY(mu_) = 0;
};

}  // namespace parley

#endif  // PARLEY_CHAT_PAGE_CACHE_H_
