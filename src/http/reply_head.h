// The reply head: the status line and header fields of a reply as the HTTP
// layer sends them, and the Date value they carry.
#ifndef PARLEY_HTTP_REPLY_HEAD_H_
#define PARLEY_HTTP_REPLY_HEAD_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/header_fields.h"

namespace parley {

// Appends the status line and header fields of a reply, and the blank line
// that ends them, to *out. `fields` are the handler's: values lose their
// outer blanks and tabs, lines of one name (letter case aside) go together
// in the place of the first, and the handler's Content-Length and
// Connection lines give way to the ones made here. The order is: Date with
// the value `date`, the handler's lines, then Connection (close for HTTP/1.1
// without keep-alive, keep-alive for HTTP/1.0 with it) and Content-Length
// when `content_length` is set. A body framed by Content-Length has a final
// "chunked" coding taken out of Transfer-Encoding, whose line then moves to
// the end. `version` is 10 or 11.
// REQUIRES: 0 <= status <= 999.
void AppendReplyHead(std::string* out, int version, int status,
                     std::string_view date, const HeaderFields& fields,
                     bool keep_alive,
                     std::optional<std::size_t> content_length);


// The Date field value for now ("Sun, 20 Dec 2026 09:30:00 GMT"), remade
// once a second per thread. Valid until the calling thread calls it again.
const std::string& HttpDate();

}  // namespace parley

#endif  // PARLEY_HTTP_REPLY_HEAD_H_
