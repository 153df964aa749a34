/*
 * Checks how an address is split at its port. A host that contains colons must be in brackets,
 * which are removed, so "[::1]:80" passes and "::1:80" is refused. The colon is required, but
 * either side of it may be empty.
 */
#include "http/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace parley {
namespace {

TEST(HostPortTest, SplitsHostAndPortOrRefuses) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case kCases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", "8080"},
      {":8080", true, "", "8080"},
      {"[::1]:80", true, "::1", "80"},
      {"[fe80::1%eth0]:1", true, "fe80::1%eth0", "1"},
      {"localhost:", true, "localhost", ""},
      {"localhost", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]80", false, "", ""},
      {"[::1", false, "", ""},
      {"[::1]:8[0]", false, "", ""},
      {"a]:80", false, "", ""},
  };
  for (const Case& c : kCases) {
    std::string host, port;
    EXPECT_EQ(c.ok, SplitHostPort(c.in, &host, &port)) << c.in;
    // After a refusal the contents of host and port are left unchecked.
    if (!c.ok) continue;
    EXPECT_EQ(c.host, host) << c.in;
    EXPECT_EQ(c.port, port) << c.in;
  }
}

}  // namespace
}  // namespace parley
