// RegisteredClientTest: an endpoint test's server with one registered
// client, "ann" at kA; kB has no user row. Shared by the endpoint tests.
#ifndef PARLEY_TESTS_CHAT_REGISTERED_CLIENT_H_
#define PARLEY_TESTS_CHAT_REGISTERED_CLIENT_H_

#include <gtest/gtest.h>

#include <string>

#include "endpoint_fixture.h"

namespace parley {

class RegisteredClientTest : public EndpointTest {
 protected:
  static constexpr char kA[] = "127.0.0.2:1000";
  static constexpr char kB[] = "127.0.0.3:1000";

  void SetUp() override {
    EndpointTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(200, h_->Serve("PUT", "/username", "{\"username\":\"ann\"}", kA)
                       .status);
  }
  // The rows of `sql` on the server's store, one "a|b" line each.
  std::string query(const std::string& sql) { return h_->Query(sql); }
};

}  // namespace parley

#endif  // PARLEY_TESTS_CHAT_REGISTERED_CLIENT_H_
