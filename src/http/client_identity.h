// getClientIP: the client address that identifies the sender of a request.
#ifndef PARLEY_HTTP_CLIENT_IDENTITY_H_
#define PARLEY_HTTP_CLIENT_IDENTITY_H_

#include <string>
#include <vector>

#include "http/response_writer.h"

namespace parley {

// The client address of `r`: the host part of the peer address (IPv6
// without brackets; the whole peer text when it cannot be split).
//
// When the peer host is exactly one of `trusted_proxies`, the
// X-Forwarded-For lines are joined in order, split at commas and trimmed,
// and walked from the right past every element that is itself a trusted
// proxy: the first other element is the client address. A client can put
// anything at the left of the header, so only the address that the proxy
// itself appended is believed. With no such element, an empty one, or no
// header, the peer host is the client address. Never fails.
std::string getClientIP(const Request& r,
                        const std::vector<std::string>& trusted_proxies);

}  // namespace parley

#endif  // PARLEY_HTTP_CLIENT_IDENTITY_H_
