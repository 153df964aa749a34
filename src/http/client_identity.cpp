/*
 * Picks the address that identifies a client: the peer's own host, or, when that host is a listed
 * proxy, an element of X-Forwarded-For.
 */
#include "http/client_identity.h"

#include <algorithm>
#include <string_view>

#include "http/host_port.h"
#include "util/ascii.h"

namespace parley {

namespace {

// Compares text exactly, so "::1" does not match "0:0:0:0:0:0:0:1".
bool isTrusted(std::string_view host, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), host) != list.end();
}

}  // namespace

std::string getClientIP(const Request& r,
                        const std::vector<std::string>& trusted_proxies) {
  std::string host, port;
  if (!SplitHostPort(r.remote_addr, &host, &port)) host = r.remote_addr;
  if (trusted_proxies.empty() || !isTrusted(host, trusted_proxies)) {
    return host;
  }
  std::vector<std::string_view> lines = r.header.Values("X-Forwarded-For");
  // Walk the elements of all lines from the last one backwards.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = *line;
    // Takes elements off the right end: with "a, b" and b trusted, the first pass skips b and cuts
    // rest to "a", which the second returns.
    for (;;) {
      std::size_t comma = rest.rfind(',');
      std::string_view element = TrimBlanks(
          comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!isTrusted(element, trusted_proxies)) {
        return element.empty() ? host : std::string(element);
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return host;
}

}  // namespace parley
