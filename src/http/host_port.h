// SplitHostPort: the host and the port of an address text.
#ifndef PARLEY_HTTP_HOST_PORT_H_
#define PARLEY_HTTP_HOST_PORT_H_

#include <string>
#include <string_view>

namespace parley {

// The host and port of "host:port" or "[host]:port". Returns false when the
// text cannot be split that way.
bool SplitHostPort(std::string_view hostport, std::string* host,
                   std::string* port);

}  // namespace parley

#endif  // PARLEY_HTTP_HOST_PORT_H_
