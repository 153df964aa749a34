/*
 * Drives a cache of rendered pages through its whole exchange: Find returns a lookup that carries
 * the page, has to render it, or has to wait for another lookup's render. The lookup that renders
 * ends its turn with Finish, which also releases those blocked in Wait. The fixture's helpers run
 * that exchange as a single request would, so the later tests can state plainly what remains after
 * eviction, a byte bound or a changed key. Counters read through the TEST_ methods tell a kept
 * page from one that is merely still held by a reply, and show how often a page was made.
 */
#include "chat/page_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace parley {
namespace {

// `known` has to be set, since a page made for a default StoreState is not kept. The sources are
// fixed, so two states differ by `change` alone.
StoreState state(std::uint64_t change) {
  StoreState s;
  s.known = true;
  s.source[0] = 1;
  s.source[1] = 2;
  s.change = change;
  return s;
}

// Every call makes a new object, so a test that compares pointers proves that the same page was
// shared, not one with equal bytes.
std::shared_ptr<const SharedBody> body(std::size_t size, char c = 'p') {
  return std::make_shared<const SharedBody>(
      std::make_shared<const std::string>(size, c));
}

class PageCacheTest : public testing::Test {
 protected:
  PageKey key(std::uint64_t change, int zone = 0) {
    return PageKey{state(change), zones_[zone], page_template_};
  }
  // Makes the page for `k` through the cache as one request would.
  std::shared_ptr<const SharedBody> keep(MessagePageCache& cache,
                                         const PageKey& k, std::size_t size) {
    MessagePageCache::Lookup lookup = cache.Find(k);
    // Fails if the cache already has the page, so keep is for keys it does not hold yet.
    EXPECT_TRUE(lookup.render());
    std::shared_ptr<const SharedBody> page = body(size);
    cache.Finish(&lookup, page, true);
    return page;
  }
  // Asks as a request would, so a hit also counts as a sending and makes the page the most lately
  // sent. On a miss this lookup has become the renderer: finishing it with no page and `false`
  // ends the turn, keeps nothing and lets the next Find render. Such a miss still adds to
  // TEST_Renders.
  bool kept(MessagePageCache& cache, const PageKey& k) {
    MessagePageCache::Lookup lookup = cache.Find(k);
    if (lookup.render()) cache.Finish(&lookup, nullptr, false);
    return lookup.page() != nullptr;
  }

  // Slot 0 is null, so a default key has no zone; slot 1 is an object whose address makes a
  // different key.
  std::shared_ptr<const void> zones_[2] = {nullptr,
                                           std::make_shared<const int>(9)};
  std::shared_ptr<const std::string> page_template_ =
      std::make_shared<const std::string>("<main>{{body}}</main>");
};

TEST_F(PageCacheTest, OneRequestMakesAPageTheOthersWaitForIt) {
  MessagePageCache cache;
  MessagePageCache::Lookup first = cache.Find(key(1));
  ASSERT_TRUE(first.render());
  std::vector<std::shared_ptr<const SharedBody>> got(4);
  std::vector<std::thread> waiters;
  std::atomic<int> waiting{0};
  for (auto& slot : got) {
    waiters.emplace_back([&] {
      MessagePageCache::Lookup lookup = cache.Find(key(1));
      EXPECT_TRUE(lookup.wait());
      // Counted after Find and before Wait. Earlier, Finish could run before this thread had
      // joined the render, and wait() would be false; later, the main thread would spin for ever,
      // as Finish comes after its loop.
      ++waiting;
      slot = cache.Wait(&lookup);
    });
  }
  while (waiting < 4) std::this_thread::yield();
  std::shared_ptr<const SharedBody> page = body(10);
  cache.Finish(&first, page, true);
  for (std::thread& t : waiters) t.join();
  for (const auto& p : got) EXPECT_EQ(page, p);
  MessagePageCache::Lookup later = cache.Find(key(1));
  EXPECT_EQ(page, later.page());
  EXPECT_FALSE(later.render());
  // Six lookups, one render: the first, the four waiters and the later one.
  EXPECT_EQ(1u, cache.TEST_Renders());
}

TEST_F(PageCacheTest, APageNotWholeIsNeitherKeptNorGivenToTheWaiters) {
  MessagePageCache cache;
  MessagePageCache::Lookup first = cache.Find(key(1));
  MessagePageCache::Lookup second = cache.Find(key(1));
  ASSERT_TRUE(second.wait());
  // The `false` says the page is not whole, so the waiter gets null and the next Find is told to
  // render.
  cache.Finish(&first, body(10), false);
  EXPECT_EQ(nullptr, cache.Wait(&second));
  EXPECT_TRUE(cache.Find(key(1)).render());
}

TEST_F(PageCacheTest, ARendererThatGivesUpLetsItsWaitersGo) {
  MessagePageCache cache;
  // Declared outside the block to outlive the renderer, which is destroyed without Finish. Its end
  // alone has to release this waiter, or Wait below would block for ever.
  MessagePageCache::Lookup waiter;
  {
    MessagePageCache::Lookup renderer = cache.Find(key(1));
    ASSERT_TRUE(renderer.render());
    waiter = cache.Find(key(1));
    ASSERT_TRUE(waiter.wait());
  }  // as when the renderer's request throws
  EXPECT_EQ(nullptr, cache.Wait(&waiter));
  EXPECT_EQ(0u, cache.TEST_Pages());
}

TEST_F(PageCacheTest, AnUnknownStateIsAlwaysMadeAndNeverKept) {
  MessagePageCache cache;
  PageKey unknown{StoreState(), nullptr, page_template_};
  // A second round would hit or wait if the first had left anything behind. Finish is given
  // `true`, so it is the unknown state that keeps the page out.
  for (int i = 0; i < 2; ++i) {
    MessagePageCache::Lookup lookup = cache.Find(unknown);
    EXPECT_TRUE(lookup.render());
    EXPECT_FALSE(lookup.wait());
    cache.Finish(&lookup, body(10), true);
  }
  EXPECT_EQ(0u, cache.TEST_Pages());
}

TEST_F(PageCacheTest, StateZoneAndTemplateEachMakeAnotherPage) {
  MessagePageCache cache;
  keep(cache, key(1), 10);
  EXPECT_TRUE(kept(cache, key(1)));
  EXPECT_FALSE(kept(cache, key(2)));
  EXPECT_FALSE(kept(cache, key(1, 1)));
  PageKey edited = key(1);
  // The same text in another string: templates are told apart by pointer, not by content.
  edited.page_template = std::make_shared<const std::string>(*page_template_);
  EXPECT_FALSE(kept(cache, edited));
}

TEST_F(PageCacheTest, ThePageLeastLatelySentGoesFirst) {
  MessagePageCache::Options options;
  options.max_pages = 2;
  MessagePageCache cache(options);
  keep(cache, key(1, 0), 10);
  keep(cache, key(1, 1), 10);
  EXPECT_TRUE(kept(cache, key(1, 0)));  // now sent more lately than (1, 1)
  keep(cache, key(2, 0), 10);           // drops (1, 1)
  EXPECT_FALSE(kept(cache, key(1, 1)));
  // The order of these two hits matters: it leaves (1, 0) the less lately sent, and so the next to
  // go.
  EXPECT_TRUE(kept(cache, key(1, 0)));
  EXPECT_TRUE(kept(cache, key(2, 0)));
  keep(cache, key(2, 1), 10);  // drops (1, 0)
  EXPECT_FALSE(kept(cache, key(1, 0)));
  EXPECT_EQ(2u, cache.TEST_Pages());
}

TEST_F(PageCacheTest, CapacityZeroKeepsNothingButStillSharesAFlight) {
  MessagePageCache cache(MessagePageCache::Options{100, 0});
  MessagePageCache::Lookup first = cache.Find(key(1));
  MessagePageCache::Lookup second = cache.Find(key(1));
  ASSERT_TRUE(first.render());
  ASSERT_TRUE(second.wait());
  std::shared_ptr<const SharedBody> page = body(10);
  cache.Finish(&first, page, true);
  EXPECT_EQ(page, cache.Wait(&second));
  EXPECT_EQ(0u, cache.TEST_Pages());
  // `page` is still alive here, yet the cache does not track it, so the Find below has to render.
  EXPECT_EQ(0u, cache.TEST_HeldPages());
  EXPECT_TRUE(cache.Find(key(1)).render());
}

TEST_F(PageCacheTest, MemoryStaysWithinItsBound) {
  MessagePageCache::Options options;
  options.max_bytes = 100;
  MessagePageCache cache(options);
  keep(cache, key(1, 0), 60);
  keep(cache, key(1, 1), 60);  // 120 bytes: the first goes
  EXPECT_EQ(60u, cache.TEST_Bytes());
  EXPECT_FALSE(kept(cache, key(1, 0)));
  keep(cache, key(2, 0), 101);  // larger than the bound: sent, not kept
  EXPECT_FALSE(kept(cache, key(2, 0)));
  // The 101-byte page did not push out the 60-byte one that fits.
  EXPECT_TRUE(kept(cache, key(1, 1)));
}

TEST_F(PageCacheTest, APageOverTheBoundIsSharedWhileAReplyStillSendsIt) {
  MessagePageCache::Options options;
  options.max_bytes = 100;
  MessagePageCache cache(options);
  // What a reply holds while it sends the page: its bytes alone.
  std::shared_ptr<const std::string> sending = keep(cache, key(1), 101)->bytes();
  MessagePageCache::Lookup again = cache.Find(key(1));
  ASSERT_NE(nullptr, again.page());
  // The page that keep returned was a temporary and is gone, so it is the shared string that is
  // compared, not the page object.
  EXPECT_EQ(sending, again.page()->bytes());
  EXPECT_FALSE(kept(cache, key(1, 1)));  // another zone's page is another
  EXPECT_EQ(0u, cache.TEST_Bytes());
  // The lookup owns the page too; emptying it leaves `sending` as the last holder, so the held
  // count can be seen to follow it.
  again = MessagePageCache::Lookup();
  EXPECT_EQ(1u, cache.TEST_HeldPages());
  sending.reset();  // the last reply has sent it
  EXPECT_EQ(0u, cache.TEST_HeldPages());
  EXPECT_FALSE(kept(cache, key(1)));
  EXPECT_EQ(3u, cache.TEST_Renders());  // (1), the other zone, (1) again
}

}  // namespace
}  // namespace parley
