// The GET branch of "/messages": the message page.
#include "chat/message_page.h"

#include <algorithm>
#include <string>
#include <utility>

#include "chat/page_cache.h"
#include "chat/server.h"
#include "http/html_escape.h"
#include "http/reply.h"
#include "zones/timestamp.h"
#include "zones/zone_lookup.h"

namespace parley {

namespace {

constexpr std::string_view kPlaceholder = "{{body}}";

// The page size hint is taken up to this much only: one large page must not
// make every later page reserve its size.
constexpr std::size_t kMaxPageHint = 4 << 20;

// The markup around a fragment's four values.
constexpr std::string_view kFragmentMarkup[5] = {
    "<p>", "<br><span class=\"username\">",
    "</span><br><span class=\"timestamp\">",
    "</span><br><span class=\"message\">", "</span></p>"};

// The number of bytes AppendMessageFragment appends.
std::size_t fragmentSize(const Message& m, std::string_view shown_time) {
  std::size_t size = 0;
  for (std::string_view markup : kFragmentMarkup) size += markup.size();
  for (std::string_view value :
       {m.Id, m.SenderUsername, shown_time, m.Content}) {
    size += HtmlEscapedSize(value);
  }
  return size;
}

}  // namespace

std::size_t MessageTemplate::TailSize() const {
  if (placeholder == std::string::npos) return 0;
  return text.size() - placeholder - kPlaceholder.size();
}

MessageTemplate ReadMessageTemplate(FileCache& files, const std::string& path) {
  MessageTemplate t;
  t.file = files.Read(path).bytes;
  t.text = *t.file;
  t.placeholder = t.text.find(kPlaceholder);
  return t;
}

void getMessageTemplate(const MessageTemplate& message_template,
                        std::string* page,
                        const std::function<void(std::string* page)>& body) {
  const std::string_view text = message_template.text;
  if (message_template.placeholder == std::string::npos) {
    *page += text;
    return;
  }
  *page += text.substr(0, message_template.placeholder);
  body(page);
  *page += text.substr(message_template.placeholder + kPlaceholder.size());
}

void AppendMessageFragment(std::string* out, const Message& m,
                           std::string_view shown_time) {
  const std::string_view values[4] = {m.Id, m.SenderUsername, shown_time,
                                      m.Content};
  for (int i = 0; i < 4; ++i) {
    *out += kFragmentMarkup[i];
    AppendHtmlEscaped(out, values[i]);
  }
  *out += kFragmentMarkup[4];
}

void Server::serveMessagePage(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/html");
  const std::string viewer = clientIP(r);
  const MessageTemplate page_template =
      ReadMessageTemplate(page_files_, Config.Paths.MessagesHtmlPath);
  // A page that another request was making and could not is made here,
  // without waiting again.
  for (bool kept_pages = caching_; ;) {
    if (std::shared_ptr<const SharedBody> page =
            messagePage(viewer, page_template, kept_pages)) {
      w.WriteBody(std::move(page));
      return;
    }
    kept_pages = false;
  }
}

std::shared_ptr<const SharedBody> Server::lengthReply(std::int64_t length) {
  auto make = [length] {
    return std::make_shared<const SharedBody>(std::make_shared<const std::string>(
        JSONReplyBody({{"length", length}})));
  };
  if (!caching_) return make();
  MutexLock lock(&length_mu_);
  if (length_reply_ == nullptr || length_ != length) {
    length_reply_ = make();
    length_ = length;
  }
  return length_reply_;
}

std::shared_ptr<const SharedBody> Server::messagePage(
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
  std::string page;
  // A template without the placeholder is the page whatever the store
  // holds; otherwise the page is whole when its listing was.
  bool whole = page_template.placeholder == std::string::npos;
  page.reserve(page_template.text.size() +
               std::min(page_size_hint_.load(std::memory_order_relaxed),
                        kMaxPageHint) +
               4096);
  getMessageTemplate(page_template, &page, [&](std::string* out) {
    whole = Database->MessagesGetWithState(
        viewer,
        [&](const std::string& zone_name, const StoreState& state) {
          zone = TimezoneToLocation(zone_name, zones_);
          if (!kept_pages) return true;
          lookup = message_pages_.Find(
              PageKey{state, zone.Rules(), page_template.file});
          return lookup.render();
        },
        [&](const Message& m) {
          const std::string shown_time =
              TimeStringToTimeInLocation(m.Timestamp, zone);
          // Grown before the fragment goes in, for it and the rest of the
          // template: the escaping never grows the page while the store
          // holds a large row, and the end of the page never grows it once
          // it is whole.
          out->reserve(out->size() + fragmentSize(m, shown_time) + tail);
          AppendMessageFragment(out, m, shown_time);
        });
  });
  if (lookup.page()) return lookup.page();
  if (lookup.wait()) return message_pages_.Wait(&lookup);
  page_size_hint_.store(page.size(), std::memory_order_relaxed);
  // Handed over whole: the HTTP layer sends the page without copying it.
  auto body = std::make_shared<const SharedBody>(
      std::make_shared<const std::string>(std::move(page)));
  if (lookup.render()) message_pages_.Finish(&lookup, body, whole);
  return body;
}

}  // namespace parley
