#include "http/router.h"

#include "http/html_escape.h"
#include "http/reply.h"
#include "http/request_target.h"

namespace parley {

void Router::Handle(std::string pattern, Handler handler) {
  if (pattern == "/") {
    fallback_ = std::move(handler);
  } else {
    exact_.emplace(std::move(pattern), std::move(handler));
  }
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.version >= 11) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  std::string canonical = CanonicalPath(r.path);
  if (canonical != r.path) {
    std::string location = EscapePath(canonical);
    if (!r.query.empty()) {
      location += '?';
      location += r.query;
    }
    WriteRedirect(w, r, 301, location);
    return;
  }
  // Paths are compared segment by segment after decoding, so an encoded
  // slash inside a segment never matches a pattern of several segments.
  bool encoded_slash = r.raw_path.find("%2f") != std::string::npos ||
                       r.raw_path.find("%2F") != std::string::npos;
  if (!encoded_slash) {
    auto it = exact_.find(r.path);
    if (it != exact_.end()) {
      it->second(w, r);
      return;
    }
  }
  if (fallback_) {
    fallback_(w, r);
  } else {
    writePlainErrorReply(w, 404, "404 page not found");
  }
}

void WriteRedirect(ResponseWriter& w, const Request& r, int status,
                   std::string_view location) {
  HeaderFields& h = w.Header();
  h.Set("Location", location);
  const bool had_type = h.Has("Content-Type");
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  // HEAD gets the body too, for its length: the HTTP layer sends no body
  // to HEAD.
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    std::string body = "<a href=\"";
    AppendHtmlEscaped(&body, location);
    body += "\">Moved Permanently</a>.\n\n";
    w.Write(body);
  }
}

}  // namespace parley
