// The HTTP/1.x listener: accepts TCP connections and serves each on a thread
// of its own, calling one Handler per request.
#ifndef PARLEY_HTTP_LISTENER_H_
#define PARLEY_HTTP_LISTENER_H_

#include <cstddef>
#include <functional>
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
// `listening`, when given, is called once the socket listens, before the
// first accept (on this thread).
// Returns only when listening fails (at once, or when accepting fails), with
// the error's text.
std::string ListenAndServe(std::string_view address, Handler handler,
                           const std::function<void()>& listening = {});

}  // namespace parley

#endif  // PARLEY_HTTP_LISTENER_H_
