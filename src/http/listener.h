// The HTTP/1.x listener: accepts TCP connections and serves each on a thread
// of its own, calling one Handler per request.
#ifndef PARLEY_HTTP_LISTENER_H_
#define PARLEY_HTTP_LISTENER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/listener_stop.h"
#include "http/response_writer.h"

namespace parley {

// Stack size of a connection thread: enough for the handlers, small enough
// that thousands of idle keep-alive connections stay cheap.
inline constexpr std::size_t kConnectionStackSize = 256 * 1024;

// How a listener guards itself against clients that hold what they open.
// The defaults keep nothing back and wait for nothing.
struct ListenOptions {
  // How many open connections one peer address may hold; 0 for no cap. A
  // connection past the cap is closed at once, without a reply.
  std::size_t max_connections_per_address = 0;
  // Peer addresses that the cap leaves alone (trusted proxies), written as
  // PeerHost writes them: IPv4 dotted, IPv6 without brackets.
  std::vector<std::string> uncapped_addresses;
  // How long a request head may take from its first byte to its end; 0 for
  // no limit (ConnectionContext::head_timeout).
  std::chrono::milliseconds head_timeout{0};
  // Once stopped, how long the requests in progress have to finish before
  // their connections are cut.
  std::chrono::milliseconds stop_grace{5000};
  // Called once the socket listens, before the first accept (on the
  // listener's thread); may be empty.
  std::function<void()> listening;
};

// Listens on `address` ("host:port"; an empty host listens on every local
// address of both families, an IPv6 host is written in brackets) and serves
// HTTP/1.0 and 1.1 with keep-alive. A connection waiting for its next
// request has no time-out; a request head has `options.head_timeout` once
// its first byte has come. Each connection runs on a detached thread; when
// a thread cannot be made, that connection is closed and serving goes on.
// `handler` must be safe to call from many threads at once; it is kept, with
// what the connections share, for the life of the process. An OPTIONS
// request for "*" is answered here with 200 and never reaches `handler`.
//
// Returns when listening fails (at once, or when accepting fails), with the
// error's text, or "" once `stop` (borrowed; may be null) was stopped: then
// no connection is accepted any more, idle connections close at once, each
// busy one closes after its reply, and those still open after
// `options.stop_grace` are cut; it returns when all have ended (a handler
// that waits for the store ends within the store's own time-out).
// The connections that every listener of the process holds open, each on
// a thread of its own (an event stream, once taken from its connection, is
// no longer counted). Thread-safe; a reading, not a snapshot of all.
std::int64_t OpenConnections();

std::string ListenAndServe(std::string_view address, Handler handler,
                           const ListenOptions& options = {},
                           const ListenerStop* stop = nullptr);

}  // namespace parley

#endif  // PARLEY_HTTP_LISTENER_H_
