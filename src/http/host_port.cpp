/*
 * Splits an address text at the colon before its port, treating a bracketed host first so that the
 * colons of an IPv6 address are not taken for that one; the outputs are written only on success.
 */
#include "http/host_port.h"

namespace parley {

bool SplitHostPort(std::string_view hostport, std::string* host,
                   std::string* port) {
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 >= hostport.size() || hostport[close + 1] != ':') {
      return false;
    }
    // For "[::1]:80" `close` is 4: the host is the 3 bytes from 1, "::1", and the port starts at
    // 6.
    std::string_view h = hostport.substr(1, close - 1);
    std::string_view p = hostport.substr(close + 2);
    if (p.find_first_of("[]") != std::string_view::npos) return false;
    *host = std::string(h);
    *port = std::string(p);
    return true;
  }
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  if (h.find(':') != std::string_view::npos) return false;
  if (hostport.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(hostport.substr(colon + 1));
  return true;
}

}  // namespace parley
