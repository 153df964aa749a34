// The HTTP/1.x listener: accepts TCP connections and serves each on a thread
// of its own, calling one Handler per request.
#ifndef PARLEY_HTTP_LISTENER_H_
#define PARLEY_HTTP_LISTENER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace parley {

// Stack size of a connection thread: enough for the handlers, small enough
// that thousands of idle keep-alive connections stay cheap.
inline constexpr std::size_t kConnectionStackSize = 256 * 1024;

// Listens on `address` ("host:port"; an empty host listens on every local
// address of both families, an IPv6 host is written in brackets) and serves
// HTTP/1.0 and 1.1 with keep-alive, without time-outs. Each connection runs
// on a detached thread; when a thread cannot be made, that connection is
// closed and serving goes on. `handler` must stay valid, and be safe to call
// from many threads at once, for the life of the process. An OPTIONS request
// for "*" is answered here with 200 and never reaches `handler`.
// Returns only when listening fails (at once, or when accepting fails), with
// the error's text.
std::string ListenAndServe(std::string_view address, Handler handler);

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

// The host and port of "host:port" or "[host]:port". Returns false when the
// text cannot be split that way.
bool SplitHostPort(std::string_view hostport, std::string* host,
                   std::string* port);

}  // namespace parley

#endif  // PARLEY_HTTP_LISTENER_H_
