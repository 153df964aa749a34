// The reply forms of the endpoints (JSON reply, error reply, the plain error
// reply under it) and the reading of JSON request bodies.
#ifndef PARLEY_HTTP_REPLY_H_
#define PARLEY_HTTP_REPLY_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/response_writer.h"

namespace parley {

// One member of a JSON reply. Borrows its name and value for the call.
struct ReplyMember {
  using Value = std::variant<std::string_view, std::int64_t, bool,
                             const std::vector<std::string>*>;
  std::string_view name;
  Value value;
};

// The body of a JSON reply: members in ascending byte order of their names,
// no white space outside strings, a line feed at the end; an empty list is
// written as null.
std::string JSONReplyBody(std::initializer_list<ReplyMember> members);

// Writes JSONReplyBody in one write; sets no header and no status (the
// write implies 200). A failed write is ignored.
void writeJSONReply(ResponseWriter& w,
                    std::initializer_list<ReplyMember> members);

// Removes Content-Length, sets Content-Type "text/plain; charset=utf-8" and
// X-Content-Type-Options "nosniff", sends `status` and writes `text` and a
// line feed in one write. Other fields (Content-Encoding) stay.
void writePlainErrorReply(ResponseWriter& w, int status, std::string_view text);

// writePlainErrorReply with the text {"error": "<message>"}; the message is
// inserted unescaped.
void writeErrorReply(ResponseWriter& w, int status, std::string_view message);

// Reads the first JSON value of the request body and yields the text of
// `member` ("" when absent or null), or nullopt ("Invalid JSON") when the
// body is empty, malformed, cut off, not an object or null, or any
// occurrence of the member is neither a string nor null. The member name
// matches exactly or under case folding; every occurrence is applied in
// order. Nothing after the first value is read.
[[nodiscard]] std::optional<std::string> decodeJSONBody(Request& r,
                                                        std::string_view member);

}  // namespace parley

#endif  // PARLEY_HTTP_REPLY_H_
