// MessagePages: the message page for each viewer and the length reply,
// made from the store and kept between requests.
#ifndef PARLEY_CHAT_MESSAGE_PAGES_H_
#define PARLEY_CHAT_MESSAGE_PAGES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "chat/message_page.h"
#include "chat/page_cache.h"
#include "http/shared_body.h"
#include "store/store.h"
#include "util/bounded_cache.h"
#include "util/file_cache.h"
#include "zones/zone_cache.h"

namespace parley {

// Owned by Server; borrows its store, page-file cache and zone cache, and
// the template's path. Thread-safe; its locks are its caches' leaves. A
// store failure yields the page of what was listed (not kept).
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

 private:
  // The page through the cache (`kept_pages`), or made here without it.
  // Null when the request this one waited for could not make it.
  std::shared_ptr<const SharedBody> page(const std::string& viewer,
                                         const MessageTemplate& page_template,
                                         bool kept_pages);

  Store* const store_;
  FileCache* const files_;
  ZoneCache* const zones_;
  const std::string* const template_path_;
  MessagePageCache pages_;
  BoundedCache<std::int64_t, std::shared_ptr<const SharedBody>> length_{{1}};
  // The size of the last page built, so that the next one is built in a
  // buffer of about the right size instead of growing it step by step.
  std::atomic<std::size_t> size_hint_{0};
};

}  // namespace parley

#endif  // PARLEY_CHAT_MESSAGE_PAGES_H_
