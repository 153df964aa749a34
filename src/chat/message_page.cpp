/*
 * Splits page building between a template step, which copies the text around the placeholder, and
 * a fragment step, which a callback can run per message on the same string. Sizing and appending
 * share one markup table, so a caller can reserve the exact room first.
 */
#include "chat/message_page.h"

#include <string>

#include "http/html_escape.h"

namespace parley {

namespace {

constexpr std::string_view kPlaceholder = "{{body}}";

// The markup around a fragment's four values.
constexpr std::string_view kFragmentMarkup[5] = {
    "<p>", "<br><span class=\"username\">",
    "</span><br><span class=\"timestamp\">",
    "</span><br><span class=\"message\">", "</span></p>"};

}  // namespace

std::size_t MessageFragmentSize(const Message& m, std::string_view shown_time) {
  std::size_t size = 0;
  for (std::string_view markup : kFragmentMarkup) size += markup.size();
  for (std::string_view value :
       {m.Id, m.SenderUsername, shown_time, m.Content}) {
    // The values here must stay the ones AppendMessageFragment writes, or the size reserved from
    // this sum is wrong.
    size += HtmlEscapedSize(value);
  }
  return size;
}

std::size_t MessageTemplate::TailSize() const {
  if (placeholder == std::string::npos) return 0;
  // For "a{{body}}bc" this is 11 - 1 - 8 = 2.
  return text.size() - placeholder - kPlaceholder.size();
}

MessageTemplate ReadMessageTemplate(FileCache& files, const std::string& path) {
  MessageTemplate t;
  t.file = files.Read(path).bytes;
  // The view points into the string that file keeps alive, so it must not outlive the last owner
  // of file.
  t.text = *t.file;
  t.placeholder = t.text.find(kPlaceholder);
  return t;
}

void getMessageTemplate(const MessageTemplate& message_template,
                        std::string* page,
                        const std::function<void(std::string* page)>& body) {
  const std::string_view text = message_template.text;
  // Without this return, npos + 8 would wrap to 7 and the second substr would repeat the text from
  // there or throw.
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

}  // namespace parley
