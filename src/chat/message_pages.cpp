#include "chat/message_pages.h"

#include <algorithm>
#include <utility>

#include "http/reply.h"
#include "zones/timestamp.h"
#include "zones/zone_lookup.h"

namespace parley {

namespace {

// The size hint is taken up to this much only: one large page must not
// make every later page reserve its size.
constexpr std::size_t kMaxPageHint = 4 << 20;

}  // namespace

MessagePages::MessagePages(Store* store, FileCache* files, ZoneCache* zones,
                           const std::string* template_path)
    : store_(store),
      files_(files),
      zones_(zones),
      template_path_(template_path) {}

void MessagePages::SetOptions(MessagePageCache::Options options) {
  pages_.SetOptions(options);
  length_.SetLimits({options.max_pages == 0 ? 0u : 1u});
}

std::shared_ptr<const SharedBody> MessagePages::PageFor(
    const std::string& viewer) {
  const MessageTemplate page_template =
      ReadMessageTemplate(*files_, *template_path_);
  // A page that another request was making and could not is made here,
  // without waiting again.
  for (bool kept_pages = true;; kept_pages = false) {
    if (std::shared_ptr<const SharedBody> made =
            page(viewer, page_template, kept_pages)) {
      return made;
    }
  }
}

std::shared_ptr<const SharedBody> MessagePages::LengthReply(
    std::int64_t length) {
  if (auto kept = length_.Find(length)) return std::move(*kept);
  auto reply = std::make_shared<const SharedBody>(
      std::make_shared<const std::string>(JSONReplyBody({{"length", length}})));
  length_.Put(length, reply);
  return reply;
}

std::shared_ptr<const SharedBody> MessagePages::page(
    const std::string& viewer, const MessageTemplate& page_template,
    bool kept_pages) {
  // The viewer's zone is read once per page, with the state of the store
  // that the page lists (Store::MessagesGetWithState, which waits for the
  // store's locks once per request): every message of one page is shown
  // in the same zone, and a kept page is found by that state.
  Zone zone;
  MessagePageCache::Lookup lookup;
  // What follows the fragments: the template after its placeholder.
  const std::size_t tail = page_template.TailSize();
  std::string text;
  // A template without the placeholder is the page whatever the store
  // holds; otherwise the page is whole when its listing was.
  bool whole = page_template.placeholder == std::string::npos;
  text.reserve(
      page_template.text.size() +
      std::min(size_hint_.load(std::memory_order_relaxed), kMaxPageHint) +
      4096);
  getMessageTemplate(page_template, &text, [&](std::string* out) {
    whole = store_->MessagesGetWithState(
        viewer,
        [&](const std::string& zone_name, const StoreState& state) {
          zone = TimezoneToLocation(zone_name, *zones_);
          if (!kept_pages) return true;
          lookup =
              pages_.Find(PageKey{state, zone.Rules(), page_template.file});
          return lookup.render();
        },
        [&](const Message& m) {
          const std::string shown_time =
              TimeStringToTimeInLocation(m.Timestamp, zone);
          // Grown before the fragment goes in, for it and the rest of the
          // template: the escaping never grows the page while the store
          // holds a large row, and the end of the page never grows it once
          // it is whole.
          out->reserve(out->size() + MessageFragmentSize(m, shown_time) + tail);
          AppendMessageFragment(out, m, shown_time);
        });
  });
  if (lookup.page()) return lookup.page();
  if (lookup.wait()) return pages_.Wait(&lookup);
  size_hint_.store(text.size(), std::memory_order_relaxed);
  // Handed over whole: the HTTP layer sends the page without copying it.
  auto body = std::make_shared<const SharedBody>(
      std::make_shared<const std::string>(std::move(text)));
  if (lookup.render()) pages_.Finish(&lookup, body, whole);
  return body;
}

}  // namespace parley
