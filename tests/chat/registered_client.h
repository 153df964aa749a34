// RegisteredClientTest: a server served in-process with one registered
// client, "ann" at kA; kB has no user row. Shared by the endpoint tests.
#ifndef PARLEY_TESTS_CHAT_REGISTERED_CLIENT_H_
#define PARLEY_TESTS_CHAT_REGISTERED_CLIENT_H_

#include <gtest/gtest.h>

#include <string>

#include "testutil/fake_http.h"
#include "testutil/server_process.h"

namespace parley {

class RegisteredClientTest : public testing::Test {
 protected:
  static constexpr char kA[] = "127.0.0.2:1000";
  static constexpr char kB[] = "127.0.0.3:1000";

  void SetUp() override {
    ASSERT_EQ(200,
              h_.Serve("PUT", "/username", "{\"username\":\"ann\"}", kA).status);
  }
  // The rows of `sql` on the server's database, one "a|b" line each.
  std::string query(const std::string& sql) {
    return test::QueryDatabase(h_.dir().File("chat.db"), sql);
  }

  test::ServerHarness h_;
};

}  // namespace parley

#endif  // PARLEY_TESTS_CHAT_REGISTERED_CLIENT_H_
