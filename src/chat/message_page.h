// The message page: the message template with one HTML fragment per listed
// message in place of its placeholder.
#ifndef PARLEY_CHAT_MESSAGE_PAGE_H_
#define PARLEY_CHAT_MESSAGE_PAGE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/message.h"
#include "util/file_cache.h"

namespace parley {

// The message template as one page reads it: the file's bytes as they are
// on disk now ("" when it cannot be read) and the offset of its first
// "{{body}}" (npos when it has none).
struct MessageTemplate {
  std::shared_ptr<const std::string> file;
  std::string_view text;  // *file
  std::size_t placeholder = std::string::npos;

  // The number of bytes after the placeholder (0 when there is none).
  std::size_t TailSize() const;
};

// Reads the template at `path` through `files`. Reports no failure.
MessageTemplate ReadMessageTemplate(FileCache& files, const std::string& path);

// Appends the page to *page: the template with its first "{{body}}"
// replaced by what `body` appends in its place; the inserted body is not
// searched again, and a later "{{body}}" stays. A template without the
// placeholder is appended unchanged and `body` is not called.
void getMessageTemplate(const MessageTemplate& message_template,
                        std::string* page,
                        const std::function<void(std::string* page)>& body);

// Appends the fragment of one message, every value HTML-escaped, with the
// time already converted for the viewer.
void AppendMessageFragment(std::string* out, const Message& m,
                           std::string_view shown_time);

// The number of bytes AppendMessageFragment appends.
std::size_t MessageFragmentSize(const Message& m, std::string_view shown_time);

}  // namespace parley

#endif  // PARLEY_CHAT_MESSAGE_PAGE_H_
