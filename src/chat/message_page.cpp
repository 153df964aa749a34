// The GET branch of "/messages": the message page.
#include "chat/message_page.h"

#include <algorithm>
#include <string>
#include <utility>

#include "chat/server.h"
#include "http/html_escape.h"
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
  // The viewer's zone is read once per page, when the first message is
  // listed: every message of one page is shown in the same zone.
  const std::string viewer = clientIP(r);
  Zone zone;
  const MessageTemplate page_template =
      ReadMessageTemplate(page_files_, Config.Paths.MessagesHtmlPath);
  // What follows the fragments: the template after its placeholder.
  const std::size_t tail = page_template.TailSize();
  std::string page;
  page.reserve(page_template.text.size() +
               std::min(page_size_hint_.load(std::memory_order_relaxed),
                        kMaxPageHint) +
               4096);
  getMessageTemplate(page_template, &page, [&](std::string* out) {
    Database->MessagesGet(
        viewer,
        [&](const std::string& zone_name) {
          zone = TimezoneToLocation(zone_name, zones_);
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
  page_size_hint_.store(page.size(), std::memory_order_relaxed);
  // Handed over whole: the HTTP layer sends the page without copying it.
  w.WriteShared(std::make_shared<const std::string>(std::move(page)));
}

}  // namespace parley
