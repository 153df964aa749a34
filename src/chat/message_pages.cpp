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
               return base->body->MemoryUse() +
                      base->starts.capacity() * sizeof(Base::Start);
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
  std::vector<Base::Start> starts;
  bool in_order = false;
  bool whole = list(viewer, page_template, &zone, &text, &starts, &in_order,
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
    StoreState relisted;
    whole = list(viewer, page_template, &zone, &text, &starts, &in_order,
                 [&](const StoreState& listed) {
                   relisted = listed;
                   return true;
                 }) &&
            relisted.SameAs(state) && zone.Rules() == key.zone;
  }
  size_hint_.store(text.size(), std::memory_order_relaxed);
  const std::size_t fragments_end = text.size() - page_template.TailSize();
  // Handed over whole: the HTTP layer sends the page without copying it.
  auto body = std::make_shared<const SharedBody>(
      std::make_shared<const std::string>(std::move(text)));
  if (lookup.render()) {
    pages_.Finish(&lookup, body, whole);
    if (whole && in_order && state.known &&
        page_template.placeholder != std::string::npos) {
      keepBase(viewer, key, body, state, fragments_end, std::move(starts));
    }
  }
  return body;
}

bool MessagePages::list(const std::string& viewer,
                        const MessageTemplate& page_template, Zone* zone,
                        std::string* text, std::vector<Base::Start>* starts,
                        bool* in_order,
                        const std::function<bool(const StoreState&)>& begin) {
  // What follows the fragments: the template after its placeholder.
  const std::size_t tail = page_template.TailSize();
  // A template without the placeholder is the page whatever the store
  // holds; otherwise the page is whole when its listing was.
  bool whole = page_template.placeholder == std::string::npos;
  std::int64_t last_id = 0;
  bool ascending = true;
  starts->clear();
  getMessageTemplate(page_template, text, [&](std::string* out) {
    whole = store_->MessagesGetWithState(
        viewer,
        [&](const std::string& zone_name, const StoreState& state) {
          *zone = TimezoneToLocation(zone_name, *zones_);
          if (!begin(state)) return false;
          // Room for a page of about the last one's size, reserved only
          // for a page that is listed.
          out->reserve(
              page_template.text.size() +
              std::min(size_hint_.load(std::memory_order_relaxed),
                       kMaxPageHint) +
              4096);
          return true;
        },
        [&](const Message& m) {
          const std::int64_t id = idOf(m.Id);
          if (id < last_id) ascending = false;
          if (starts->empty() || id != last_id) {
            starts->emplace_back(id, out->size());
          }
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
  *in_order = ascending;
  return whole;
}

std::shared_ptr<const SharedBody> MessagePages::grown(
    const std::string& viewer, const Zone& zone, const BaseKey& key,
    const Base& base, const StoreState& state) {
  // First without the ids; read again with them when messages went.
  for (const bool with_ids : {false, true}) {
    std::string added;
    std::vector<Base::Start> added_starts;
    std::int64_t last_id = base.totals.max_id;
    bool ascending = true;
    bool same_state = false;
    Store::WindowTotals totals;
    Store::WindowQuery query;
    query.above = base.totals.max_id;
    query.limit = INT64_MAX;
    query.newest = false;
    query.ids = with_ids;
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
          if (id != last_id) added_starts.emplace_back(id, added.size());
          last_id = id;
          AppendMessageFragment(&added, m,
                                TimeStringToTimeInLocation(m.Timestamp, zone));
        },
        &totals);
    // Ids only grow, so every message since the base has a larger id than
    // its largest (which may itself be gone); the same user rows give the
    // same names and the same number of rows per message.
    const auto fresh = static_cast<std::int64_t>(added_starts.size());
    if (!read || !same_state || !ascending ||
        totals.users != base.totals.users ||
        (fresh > 0 ? totals.max_id != last_id
                   : totals.max_id > base.totals.max_id)) {
      return nullptr;
    }
    const std::int64_t gone = base.totals.count + fresh - totals.count;
    if (gone < 0) return nullptr;
    if (gone > 0 && !with_ids) continue;
    if (gone > 0 && !totals.ids_read) return nullptr;
    const std::string& before = *base.body->bytes();
    const std::size_t first = base.starts.empty() ? base.fragments_end
                                                  : base.starts.front().second;
    auto text = std::make_shared<std::string>();
    text->reserve(before.size() + added.size());
    text->append(before, 0, first);
    auto next = std::make_shared<Base>();
    // The bytes at the start that are the base's: up to the first message
    // gone, or all of its fragments.
    std::size_t same = base.fragments_end;
    if (gone == 0) {
      text->append(before, first, base.fragments_end - first);
      next->starts = base.starts;
    } else {
      // The messages the base lists and the table still holds, in id
      // order: each kept one's fragments are copied, each gone one's left
      // out. An id the base does not list (one that committed late, out of
      // id order) makes the page listed whole.
      const std::vector<std::int64_t>& ids = totals.ids;
      std::size_t j = 0;
      next->starts.reserve(ids.size() + added_starts.size());
      for (std::size_t i = 0; i < base.starts.size(); ++i) {
        const auto& [id, from] = base.starts[i];
        const std::size_t to = i + 1 < base.starts.size()
                                   ? base.starts[i + 1].second
                                   : base.fragments_end;
        if (j < ids.size() && ids[j] == id) {
          next->starts.emplace_back(id, text->size());
          text->append(before, from, to - from);
          ++j;
        } else if (same == base.fragments_end) {
          same = from;
        }
      }
      if (j != ids.size() ||
          static_cast<std::int64_t>(next->starts.size()) + fresh !=
              totals.count) {
        return nullptr;
      }
    }
    const std::size_t fragments_end = text->size();
    for (const auto& [id, at] : added_starts) {
      next->starts.emplace_back(id, fragments_end + at);
    }
    text->append(added);
    text->append(before, base.fragments_end);
    auto body =
        std::make_shared<const SharedBody>(std::move(text), base.body, same);
    next->body = body;
    next->state = state;
    next->totals = std::move(totals);
    next->totals.ids.clear();
    next->totals.ids.shrink_to_fit();
    next->fragments_end = fragments_end + added.size();
    bases_.Put(key, std::move(next));
    grown_.fetch_add(1, std::memory_order_relaxed);
    return body;
  }
  return nullptr;
}

void MessagePages::keepBase(const std::string& viewer, const BaseKey& key,
                            std::shared_ptr<const SharedBody> body,
                            const StoreState& state,
                            std::size_t fragments_end,
                            std::vector<Base::Start> starts) {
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
  // Each message once: as many starts as the table holds messages.
  if (static_cast<std::int64_t>(starts.size()) != base->totals.count) return;
  base->body = std::move(body);
  base->state = state;
  base->starts = std::move(starts);
  base->fragments_end = fragments_end;
  bases_.Put(key, std::move(base));
}

}  // namespace parley
