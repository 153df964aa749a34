#include "chat/message_pages.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "http/reply.h"
#include "util/ascii.h"
#include "zones/timestamp.h"
#include "zones/zone_lookup.h"

namespace parley {

namespace {

// The size hint is taken up to this much only: one large page must not
// make every later page reserve its size.
constexpr std::size_t kMaxPageHint = 4 << 20;

// How many pages are kept as bases: one per zone and template in use.
constexpr std::size_t kBases = 8;

// A listed id's value (ids are the store's decimal numbers).
std::int64_t idOf(std::string_view id) {
  return static_cast<std::int64_t>(DecimalValue(id).value_or(0));
}

}  // namespace

MessagePages::MessagePages(Store* store, FileCache* files, ZoneCache* zones,
                           const std::string* template_path)
    : store_(store),
      files_(files),
      zones_(zones),
      template_path_(template_path),
      bases_({kBases, MessagePageCache::Options().max_bytes},
             [](const std::shared_ptr<const Base>& base) {
               return base->body->MemoryUse();
             }) {}

void MessagePages::SetOptions(MessagePageCache::Options options) {
  pages_.SetOptions(options);
  length_.SetLimits({options.max_pages == 0 ? 0u : 1u});
  bases_.SetLimits({options.max_pages == 0 ? 0u : kBases, options.max_bytes});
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
  StoreState state;
  BaseKey key;
  std::shared_ptr<const Base> base;
  std::string text;
  bool ascending = true;
  bool whole = list(viewer, page_template, &zone, &text, &ascending,
                    [&](const StoreState& listed) {
                      if (!kept_pages) return true;
                      state = listed;
                      lookup = pages_.Find(
                          PageKey{listed, zone.Rules(), page_template.file});
                      if (!lookup.render()) return false;
                      // A page that may grow from a base is not listed.
                      key = BaseKey{zone.Rules(), page_template.file};
                      if (listed.known &&
                          page_template.placeholder != std::string::npos) {
                        if (auto kept = bases_.Find(key)) base = *kept;
                      }
                      return base == nullptr;
                    });
  if (lookup.page()) return lookup.page();
  if (lookup.wait()) return pages_.Wait(&lookup);
  if (base != nullptr) {
    if (std::shared_ptr<const SharedBody> made =
            grown(viewer, zone, key, *base, state)) {
      pages_.Finish(&lookup, made, true);
      return made;
    }
    // Listed whole after all; kept only when the listing is of the state
    // the page was asked for.
    text.clear();
    ascending = true;
    StoreState relisted;
    whole = list(viewer, page_template, &zone, &text, &ascending,
                 [&](const StoreState& listed) {
                   relisted = listed;
                   return true;
                 }) &&
            relisted.SameAs(state) &&
            PageKey{relisted, zone.Rules(), page_template.file}.SameAs(
                PageKey{state, key.zone, key.page_template});
  }
  size_hint_.store(text.size(), std::memory_order_relaxed);
  const std::size_t fragments_end = text.size() - page_template.TailSize();
  // Handed over whole: the HTTP layer sends the page without copying it.
  auto body = std::make_shared<const SharedBody>(
      std::make_shared<const std::string>(std::move(text)));
  if (lookup.render()) {
    pages_.Finish(&lookup, body, whole);
    if (whole && ascending && state.known &&
        page_template.placeholder != std::string::npos) {
      keepBase(viewer, BaseKey{zone.Rules(), page_template.file}, body, state,
               fragments_end);
    }
  }
  return body;
}

bool MessagePages::list(const std::string& viewer,
                        const MessageTemplate& page_template, Zone* zone,
                        std::string* text, bool* ascending,
                        const std::function<bool(const StoreState&)>& begin) {
  // What follows the fragments: the template after its placeholder.
  const std::size_t tail = page_template.TailSize();
  // A template without the placeholder is the page whatever the store
  // holds; otherwise the page is whole when its listing was.
  bool whole = page_template.placeholder == std::string::npos;
  text->reserve(
      page_template.text.size() +
      std::min(size_hint_.load(std::memory_order_relaxed), kMaxPageHint) +
      4096);
  std::int64_t last_id = 0;
  getMessageTemplate(page_template, text, [&](std::string* out) {
    whole = store_->MessagesGetWithState(
        viewer,
        [&](const std::string& zone_name, const StoreState& state) {
          *zone = TimezoneToLocation(zone_name, *zones_);
          return begin(state);
        },
        [&](const Message& m) {
          const std::int64_t id = idOf(m.Id);
          if (id < last_id) *ascending = false;
          last_id = id;
          const std::string shown_time =
              TimeStringToTimeInLocation(m.Timestamp, *zone);
          // Grown before the fragment goes in, for it and the rest of the
          // template: the escaping never grows the page while the store
          // holds a large row, and the end of the page never grows it once
          // it is whole.
          out->reserve(out->size() + MessageFragmentSize(m, shown_time) + tail);
          AppendMessageFragment(out, m, shown_time);
        });
  });
  return whole;
}

std::shared_ptr<const SharedBody> MessagePages::grown(
    const std::string& viewer, const Zone& zone, const BaseKey& key,
    const Base& base, const StoreState& state) {
  std::string added;
  std::int64_t last_id = base.totals.max_id;
  std::int64_t new_messages = 0;
  bool ascending = true;
  bool same_state = false;
  Store::WindowTotals totals;
  Store::WindowQuery query;
  query.above = base.totals.max_id;
  query.limit = INT64_MAX;
  query.newest = false;
  const bool read = store_->MessagesWindowGet(
      viewer, query,
      [&](const Store::WindowHead& head) {
        same_state = head.state.SameAs(state);
        return same_state;
      },
      [&](const Message& m) {
        // A message of several user rows comes once per row, in a run.
        const std::int64_t id = idOf(m.Id);
        if (id < last_id) ascending = false;
        if (id != last_id) ++new_messages;
        last_id = id;
        AppendMessageFragment(&added, m,
                              TimeStringToTimeInLocation(m.Timestamp, zone));
      },
      &totals);
  // The base's messages are the table's messages up to its largest id
  // exactly when none of them is gone: ids only grow, so every message
  // since has a larger one. The same user rows give the same names and
  // the same number of rows per message.
  if (!read || !same_state || !ascending ||
      totals.users != base.totals.users ||
      totals.count != base.totals.count + new_messages ||
      totals.max_id != std::max(last_id, base.totals.max_id)) {
    return nullptr;
  }
  const std::string& before = *base.body->bytes();
  auto text = std::make_shared<std::string>();
  text->reserve(before.size() + added.size());
  text->append(before, 0, base.fragments_end);
  text->append(added);
  text->append(before, base.fragments_end);
  auto body = std::make_shared<const SharedBody>(std::move(text), base.body,
                                                 base.fragments_end);
  auto next = std::make_shared<Base>();
  next->body = body;
  next->state = state;
  next->totals = totals;
  next->fragments_end = base.fragments_end + added.size();
  bases_.Put(key, std::move(next));
  grown_.fetch_add(1, std::memory_order_relaxed);
  return body;
}

void MessagePages::keepBase(const std::string& viewer, const BaseKey& key,
                            std::shared_ptr<const SharedBody> body,
                            const StoreState& state,
                            std::size_t fragments_end) {
  auto base = std::make_shared<Base>();
  bool same_state = false;
  Store::WindowQuery totals_only;
  totals_only.above = INT64_MAX;  // no message
  totals_only.report = false;
  if (!store_->MessagesWindowGet(
          viewer, totals_only,
          [&](const Store::WindowHead& head) {
            same_state = head.state.SameAs(state);
            return same_state;
          },
          [](const Message&) {}, &base->totals) ||
      !same_state) {
    return;
  }
  base->body = std::move(body);
  base->state = state;
  base->fragments_end = fragments_end;
  bases_.Put(key, std::move(base));
}

}  // namespace parley
