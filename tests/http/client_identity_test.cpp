/*
 * Checks which address counts as the client of a request. Each case builds a request from a peer
 * and its X-Forwarded-For lines, hands it to getClientIP with a list of trusted proxies, and
 * compares the answer. The peer's port and brackets are dropped, while a peer without a port comes
 * back as it is. The header counts only when the peer itself is on the list.
 */
#include "http/client_identity.h"

#include <gtest/gtest.h>

#include "testutil/fake_http.h"

namespace parley {
namespace {

struct Case {
  const char* peer;
  std::vector<std::string> trusted;
  std::vector<const char*> forwarded;  // X-Forwarded-For lines, in order
  const char* want;
};

TEST(ClientIdentityTest, DerivesTheClientAddress) {
  const std::vector<std::string> kProxy = {"127.0.0.1"};
  const std::vector<std::string> kTwo = {"127.0.0.1", "10.0.0.1"};
  const Case kCases[] = {
      {"192.0.2.1:5000", {}, {}, "192.0.2.1"},
      {"[::1]:5000", {}, {}, "::1"},
      {"[fe80::1%eth0]:80", {}, {}, "fe80::1%eth0"},
      {"no-port", {}, {}, "no-port"},
      // Without trusted proxies the header has no effect.
      {"127.0.0.1:5000", {}, {"203.0.113.7"}, "127.0.0.1"},
      // From a peer that is not trusted it has none either.
      {"127.0.0.2:5000", kProxy, {"203.0.113.7"}, "127.0.0.2"},
      {"127.0.0.1:5000", kProxy, {"203.0.113.7"}, "203.0.113.7"},
      {"127.0.0.1:5000", kProxy, {"203.0.113.7, 10.0.0.1"}, "10.0.0.1"},
      {"127.0.0.1:5000", kTwo, {"203.0.113.7, 10.0.0.1"}, "203.0.113.7"},
      {"127.0.0.1:5000", kProxy, {"10.0.0.9,"}, "127.0.0.1"},
      {"127.0.0.1:5000", kProxy, {"1.1.1.1", "2.2.2.2"}, "2.2.2.2"},
      {"127.0.0.1:5000", kProxy, {"1.1.1.1", "127.0.0.1"}, "1.1.1.1"},
      {"127.0.0.1:5000", kProxy, {"  \t"}, "127.0.0.1"},
      {"127.0.0.1:5000", kProxy, {""}, "127.0.0.1"},
      {"127.0.0.1:5000", kProxy, {"127.0.0.1, 127.0.0.1"}, "127.0.0.1"},
      {"127.0.0.1:5000", kProxy, {" 203.0.113.7 \t"}, "203.0.113.7"},
      {"[::1]:5000", {"::1"}, {"2001:db8::7"}, "2001:db8::7"},
  };
  for (const Case& c : kCases) {
    test::FakeRequest r("GET", "/", "", c.peer);
    for (const char* line : c.forwarded) r.req.header.Add("X-Forwarded-For", line);
    EXPECT_EQ(c.want, getClientIP(r.req, c.trusted))
        << c.peer << " " << (c.forwarded.empty() ? "" : c.forwarded.back());
  }
}

TEST(ClientIdentityTest, HeaderNameMatchesWithoutCase) {
  test::FakeRequest r("GET", "/", "", "127.0.0.1:1");
  r.req.header.Add("x-forwarded-for", "198.51.100.4");
  EXPECT_EQ("198.51.100.4", getClientIP(r.req, {"127.0.0.1"}));
}

}  // namespace
}  // namespace parley
