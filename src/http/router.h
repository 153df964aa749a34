// Router: the mechanism of a route table. Exact, case-sensitive paths plus
// the catch-all "/", with redirects of non-canonical paths; the paths and
// their handlers are the application's.
#ifndef PARLEY_HTTP_ROUTER_H_
#define PARLEY_HTTP_ROUTER_H_

#include <string>
#include <string_view>
#include <unordered_map>

#include "http/response_writer.h"

namespace parley {

// Built once, then read-only: safe to call from many threads at once.
class Router {
 public:
  // Registers `handler` for the exact path `pattern`; the pattern "/"
  // receives every path that no other pattern matches.
  void Handle(std::string pattern, Handler handler);

  // Answers the target "*" with 400 and Connection: close (HTTP/1.1), a
  // non-canonical path with a 301 to its canonical form, and passes every
  // other request to the handler of its path.
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  std::unordered_map<std::string, Handler> exact_;
  Handler fallback_;
};

// Writes the redirect of a request to `location`, with the Content-Type and
// the short HTML body for GET and HEAD (the HTTP layer sends HEAD the
// length alone) and neither for other methods.
void WriteRedirect(ResponseWriter& w, const Request& r, int status,
                   std::string_view location);

}  // namespace parley

#endif  // PARLEY_HTTP_ROUTER_H_
