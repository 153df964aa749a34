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
std::atomic<std::size_t> last_page_size{0};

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

}  // namespace

std::string getMessageTemplate(const std::string& template_path,
                               std::string_view body) {
  std::string page;
  assemblePage(&page, readTemplate(template_path),
               [&](std::string* out) { *out += body; });
  return page;
}

void AppendMessageFragment(std::string* out, const Message& m,
                           std::string_view shown_time) {
  *out += "<p>";
  AppendHtmlEscaped(out, m.Id);
  *out += "<br><span class=\"username\">";
  AppendHtmlEscaped(out, m.SenderUsername);
  *out += "</span><br><span class=\"timestamp\">";
  AppendHtmlEscaped(out, shown_time);
  *out += "</span><br><span class=\"message\">";
  AppendHtmlEscaped(out, m.Content);
  *out += "</span></p>";
}

void Server::serveMessagePage(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/html");
  // The viewer's zone is read once per page, when the first message is
  // listed: every message of one page is shown in the same zone.
  const std::string viewer = clientIP(r);
  Zone zone;
  const TemplateParts parts = readTemplate(Config.Paths.MessagesHtmlPath);
  std::string page;
  page.reserve(std::max(last_page_size.load(std::memory_order_relaxed),
                        parts.text.size()) +
               4096);
  assemblePage(&page, parts, [&](std::string* out) {
    Database->MessagesForEachForViewer(
        viewer,
        [&](const std::string& zone_name) {
          zone = TimezoneToLocation(zone_name);
        },
        [&](const Message& m) {
          AppendMessageFragment(out, m, TimeStringInZone(m.Timestamp, zone));
        });
  });
  last_page_size.store(page.size(), std::memory_order_relaxed);
  // Handed over whole: the HTTP layer sends the page without copying it.
  w.WriteShared(std::make_shared<const std::string>(std::move(page)));
}

}  // namespace parley
