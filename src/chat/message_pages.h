// MessagePages: the message page for each viewer and the length reply,
// made from the store and kept between requests.
#ifndef PARLEY_CHAT_MESSAGE_PAGES_H_
#define PARLEY_CHAT_MESSAGE_PAGES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chat/message_page.h"
#include "chat/page_cache.h"
#include "http/shared_body.h"
#include "store/store.h"
#include "util/bounded_cache.h"
#include "util/file_cache.h"
#include "zones/zone.h"
#include "zones/zone_cache.h"

namespace parley {

// Owned by Server; borrows its store, page-file cache and zone cache, and
// the template's path. Thread-safe; its locks are its caches' leaves. A
// store failure yields the page of what was listed (not kept).
//
// A new page costs what changed: the last page made for each zone and
// template is kept as a base, with what the table held when it was made
// (its largest id, its number of messages, the digest of the user rows).
// When the store's state has moved on from a base's by new messages and
// deleted ones alone (no user row changed), the page is the base without
// the deleted messages' fragments and with the new ones' put before the
// template's tail, and its compressed stream reuses the base's blocks up
// to the first change; otherwise the whole listing is read and rendered
// again.
class MessagePages {
 public:
  MessagePages(Store* store, FileCache* files, ZoneCache* zones,
               const std::string* template_path);
  MessagePages(const MessagePages&) = delete;
  MessagePages& operator=(const MessagePages&) = delete;

  // The page for `viewer`: a kept one, one another request makes, or one
  // made here.
  std::shared_ptr<const SharedBody> PageFor(const std::string& viewer);
  // The body of the length reply for `length`, the same while the length
  // is.
  std::shared_ptr<const SharedBody> LengthReply(std::int64_t length);

  // Replaces the bounds of the kept pages (max_pages 0: keep nothing, and
  // no length reply either). Call before serving.
  void SetOptions(MessagePageCache::Options options);
  MessagePageCache& Cache() { return pages_; }
  // Pages made from a base so far (for tests).
  std::uint64_t TEST_Grown() const { return grown_.load(); }

 private:
  // What a page was made from, for making a later state's page from it.
  struct Base {
    // A message's id and where its first fragment begins in the page.
    using Start = std::pair<std::int64_t, std::size_t>;
    std::shared_ptr<const SharedBody> body;
    StoreState state;
    Store::WindowTotals totals;
    std::vector<Start> starts;      // every message's, in id order
    std::size_t fragments_end = 0;  // where the template's tail begins
  };
  // Which pages may grow from one base: one zone's, one template's.
  struct BaseKey {
    std::shared_ptr<const void> zone;
    std::shared_ptr<const std::string> page_template;
    bool operator==(const BaseKey& other) const {
      return zone == other.zone && page_template == other.page_template;
    }
    struct Hash {
      std::size_t operator()(const BaseKey& k) const {
        const std::hash<const void*> ptr;
        return ptr(k.zone.get()) ^ (ptr(k.page_template.get()) << 1);
      }
    };
  };

  // The page through the cache (`kept_pages`), or made here without it.
  // Null when the request this one waited for could not make it.
  std::shared_ptr<const SharedBody> page(const std::string& viewer,
                                         const MessageTemplate& page_template,
                                         bool kept_pages);
  // Appends the page listed in one read to *text: `begin` is given the
  // state once the viewer's zone is in *zone, and the listing is read when
  // it returns true. Returns whether the page is the whole listing of one
  // state; *starts gets where each message begins, and *in_order whether
  // the listing came in ascending id.
  bool list(const std::string& viewer, const MessageTemplate& page_template,
            Zone* zone, std::string* text, std::vector<Base::Start>* starts,
            bool* in_order,
            const std::function<bool(const StoreState&)>& begin);
  // The page of `state` made from `base` when only new messages came and
  // messages went since (see the class comment), kept as the next base;
  // else null.
  std::shared_ptr<const SharedBody> grown(const std::string& viewer,
                                          const Zone& zone,
                                          const BaseKey& key,
                                          const Base& base,
                                          const StoreState& state);
  // Keeps the page just listed, in `state`, as the base of its key, with
  // the table's totals read again in the same state.
  void keepBase(const std::string& viewer, const BaseKey& key,
                std::shared_ptr<const SharedBody> body,
                const StoreState& state, std::size_t fragments_end,
                std::vector<Base::Start> starts);

  Store* const store_;
  FileCache* const files_;
  ZoneCache* const zones_;
  const std::string* const template_path_;
  MessagePageCache pages_;
  BoundedCache<std::int64_t, std::shared_ptr<const SharedBody>> length_{{1}};
  BoundedCache<BaseKey, std::shared_ptr<const Base>, std::equal_to<BaseKey>,
               BaseKey::Hash>
      bases_;
  // The size of the last page built, so that the next one is built in a
  // buffer of about the right size instead of growing it step by step.
  std::atomic<std::size_t> size_hint_{0};
  std::atomic<std::uint64_t> grown_{0};
};

}  // namespace parley

#endif  // PARLEY_CHAT_MESSAGE_PAGES_H_
