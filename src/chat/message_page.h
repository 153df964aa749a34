// The message page: the message template with one HTML fragment per listed
// message in place of its placeholder.
#ifndef PARLEY_ENDPOINTS_MESSAGE_PAGE_H_
#define PARLEY_ENDPOINTS_MESSAGE_PAGE_H_

#include <string>
#include <string_view>

#include "store/message.h"

namespace parley {

// Reads the template file whole (empty when it cannot be read) and returns
// it with its first "{{body}}" replaced by `body`; the inserted body is not
// searched again. Reports no failure.
std::string getMessageTemplate(const std::string& template_path,
                               std::string_view body);

// Appends the fragment of one message, every value HTML-escaped, with the
// time already converted for the viewer.
void AppendMessageFragment(std::string* out, const MessageView& m,
                           std::string_view shown_time);

}  // namespace parley

#endif  // PARLEY_ENDPOINTS_MESSAGE_PAGE_H_
