// The request target: splitting it into path and query, percent-decoding
// and -encoding of paths, and the canonical path that the route table
// serves.
#ifndef PARLEY_HTTP_REQUEST_TARGET_H_
#define PARLEY_HTTP_REQUEST_TARGET_H_

#include <optional>
#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace parley {

// Fills r->path, r->raw_path, r->query and r->has_query from r->target
// (origin form "/p?q", or absolute form "http://host/p?q"). Returns false
// when the target has neither form or its path holds a malformed "%"
// escape; the HTTP layer answers that with 400.
bool SplitTarget(Request* r);

// Decodes every "%XX" (hexadecimal, either case). Returns nullopt when a
// "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s);

// Encodes a decoded path for use in a URL: unreserved characters, "/" and
// the sub-delimiters $ & + , : ; = @ stay, every other byte becomes "%XX"
// (upper-case hexadecimal).
std::string EscapePath(std::string_view path);

// The canonical form of a decoded request path: it begins with a slash and
// has no empty, "." or ".." segment; a trailing slash is kept. So
// "//messages" and "/x/../messages" give "/messages", "/ping//" gives
// "/ping/", and "" gives "/".
std::string CanonicalPath(std::string_view path);

}  // namespace parley

#endif  // PARLEY_HTTP_REQUEST_TARGET_H_
