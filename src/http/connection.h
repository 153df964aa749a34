// One connection of the HTTP layer: its requests read one after another,
// each passed to the handler, each reply sent whole.
#ifndef PARLEY_HTTP_CONNECTION_H_
#define PARLEY_HTTP_CONNECTION_H_

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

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

// Serves the requests of `socket` until the client closes it, a read or
// write fails, keep-alive ends or a request is refused, then closes it.
// Whatever is thrown while serving (a failed allocation, most likely) ends
// this connection alone: a handler's failure is answered with 500 when the
// reply can still be framed. `handler` must stay valid for the call.
void ServeConnection(boost::asio::ip::tcp::socket socket,
                     const Handler& handler) noexcept;

}  // namespace parley

#endif  // PARLEY_HTTP_CONNECTION_H_
