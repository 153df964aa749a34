#include "endpoints/message_page.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/page_files.h"
#include "http/reply.h"
#include "http/server.h"
#include "store/timezone.h"

namespace parley {

namespace {

constexpr std::string_view kPlaceholder = "{{body}}";

// The size of the last message page built, so that the next one is built
// in a buffer of about the right size instead of growing it step by step.
// Taken up to kMaxPageHint only: one large page must not make every later
// page reserve its size.
std::atomic<std::size_t> last_page_size{0};
constexpr std::size_t kMaxPageHint = 4 << 20;

// The markup around a fragment's four values.
constexpr std::string_view kFragmentMarkup[5] = {
    "<p>", "<br><span class=\"username\">",
    "</span><br><span class=\"timestamp\">",
    "</span><br><span class=\"message\">", "</span></p>"};

// The template text (as the file is on disk now) and the offset of its
// first placeholder (npos when it has none).
struct TemplateParts {
  std::shared_ptr<const std::string> file;
  std::string_view text;
  std::size_t placeholder = std::string::npos;
};

TemplateParts readTemplate(const std::string& path) {
  TemplateParts parts;
  parts.file = PageFiles().Read(path);
  parts.text = *parts.file;
  parts.placeholder = parts.text.find(kPlaceholder);
  return parts;
}

// Appends the page: the template with `fill` called in place of its first
// placeholder.
template <typename Fill>
void assemblePage(std::string* page, const TemplateParts& parts, Fill fill) {
  if (parts.placeholder == std::string::npos) {
    *page += parts.text;
    return;
  }
  std::string_view text = parts.text;
  *page += text.substr(0, parts.placeholder);
  fill(page);
  *page += text.substr(parts.placeholder + kPlaceholder.size());
}

// The number of bytes AppendMessageFragment appends.
std::size_t fragmentSize(const MessageView& m, std::string_view shown_time) {
  std::size_t size = 0;
  for (std::string_view markup : kFragmentMarkup) size += markup.size();
  for (std::string_view value :
       {m.Id, m.SenderUsername, shown_time, m.Content}) {
    size += HtmlEscapedSize(value);
  }
  return size;
}

}  // namespace

std::string getMessageTemplate(const std::string& template_path,
                               std::string_view body) {
  std::string page;
  assemblePage(&page, readTemplate(template_path),
               [&](std::string* out) { *out += body; });
  return page;
}

void AppendMessageFragment(std::string* out, const MessageView& m,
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
  const TemplateParts parts = readTemplate(Config.Paths.MessagesHtmlPath);
  // What follows the fragments: the template after its placeholder.
  const std::size_t tail =
      parts.placeholder == std::string::npos
          ? 0
          : parts.text.size() - parts.placeholder - kPlaceholder.size();
  std::string page;
  page.reserve(
      parts.text.size() +
      std::min(last_page_size.load(std::memory_order_relaxed), kMaxPageHint) +
      4096);
  assemblePage(&page, parts, [&](std::string* out) {
    Database->MessagesForEachForViewer(
        viewer,
        [&](const std::string& zone_name) {
          zone = TimezoneToLocation(zone_name);
        },
        [&](const MessageView& m) {
          const std::string shown_time = TimeStringInZone(m.Timestamp, zone);
          // Grown before the fragment goes in, for it and the rest of the
          // template: the escaping never grows the page while the store
          // holds a large row, and the end of the page never grows it once
          // it is whole.
          out->reserve(out->size() + fragmentSize(m, shown_time) + tail);
          AppendMessageFragment(out, m, shown_time);
        });
  });
  last_page_size.store(page.size(), std::memory_order_relaxed);
  // Handed over whole: the HTTP layer sends the page without copying it.
  w.WriteShared(std::make_shared<const std::string>(std::move(page)));
}

}  // namespace parley
