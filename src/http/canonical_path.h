// CanonicalPath: the form of a request path that the route table serves;
// any other form is redirected to it.
#ifndef PARLEY_HTTP_CANONICAL_PATH_H_
#define PARLEY_HTTP_CANONICAL_PATH_H_

#include <string>
#include <string_view>

namespace parley {

// The canonical form of a decoded request path: it begins with a slash and
// has no empty, "." or ".." segment; a trailing slash is kept. So
// "//messages" and "/x/../messages" give "/messages", "/ping//" gives
// "/ping/", and "" gives "/".
std::string CanonicalPath(std::string_view path);

}  // namespace parley

#endif  // PARLEY_HTTP_CANONICAL_PATH_H_
