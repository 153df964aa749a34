// One connection of the HTTP layer: its requests read one after another,
// each passed to the handler, each reply sent whole.
#ifndef PARLEY_HTTP_CONNECTION_H_
#define PARLEY_HTTP_CONNECTION_H_

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "http/listener_stop.h"
#include "http/response_writer.h"

namespace parley {

// A request body left unread by its handler is read and dropped after the
// reply, up to this many bytes, to keep the connection; a longer remainder
// ends the connection after the reply.
inline constexpr std::size_t kDrainLimit = 1 << 20;

// How long a connection that ends with bytes of the client still coming
// reads and drops them after its last reply, so that closing does not reset
// the connection before the client has read that reply.
inline constexpr std::chrono::milliseconds kLingerTime{2000};

// What the listener tells each of its connections.
struct ConnectionContext {
  // How long a request head may take from its first byte to its end; 0 for
  // no limit. A head that takes longer ends the connection without a
  // reply. A connection waiting for the first byte of its next request has
  // no time limit.
  std::chrono::milliseconds head_timeout{0};
  // Borrowed; null for none. Once it is stopped, a connection that waits
  // for the first byte of a request closes at once, and one that is busy
  // closes after its reply.
  const ListenerStop* stop = nullptr;
};

// Serves the requests of `socket` until the client closes it, a read or
// write fails, keep-alive ends, a request is refused, its head runs out of
// time or the listener stops, then shuts the socket down (and lingers);
// the caller closes it. Whatever is thrown while serving (a failed
// allocation, most likely) ends this connection alone: a handler's failure
// is answered with 500 when the reply can still be framed. `handler` must
// stay valid for the call.
void ServeConnection(boost::asio::ip::tcp::socket& socket,
                     const Handler& handler,
                     const ConnectionContext& context = {}) noexcept;

// The host part of a peer address as the program writes it everywhere
// (client identity, the per-address cap): IPv4-mapped IPv6 addresses in
// IPv4 form, IPv6 without brackets.
std::string PeerHost(const boost::asio::ip::address& address);

}  // namespace parley

#endif  // PARLEY_HTTP_CONNECTION_H_
