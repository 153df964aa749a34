/*
 * Covers POST /timezone: which requests are accepted, what ends up in the user's row, and what a
 * refused write leaves behind. The base fixture registers "ann" at kA, while kB stays unregistered
 * for the 401 case. Results are read from the users table with SQL, not through the server's
 * replies.
 */
#include <gtest/gtest.h>

#include <string>

#include "chat/server.h"
#include "registered_client.h"

namespace parley {
namespace {

using test::FakeResponseWriter;

class TimezonePreferenceTest : public RegisteredClientTest {
 protected:
  // The stored zone of the address, as a line of the table.
  std::string zoneOf(const std::string& ip) {
    return query("SELECT timezone FROM users WHERE ip_address = '" + ip + "'");
  }
};

TEST_P(TimezonePreferenceTest, IsStoredForRegisteredClientsOnly) {
  FakeResponseWriter w =
      h_->Serve("POST", "/timezone", "{\"timezone\": \"Asia/Tokyo\"}", kA);
  EXPECT_EQ(200, w.status);
  EXPECT_EQ("{\"status\":\"success\"}\n", w.body);
  EXPECT_EQ("Asia/Tokyo\n", zoneOf("127.0.0.2"));
  // Neither body is an error: one names no zone, and the other names a zone that does not exist
  // but is stored as given.
  for (const char* body : {"{}", "{\"timezone\": \"Not/AZone\"}"}) {
    EXPECT_EQ(200, h_->Serve("POST", "/timezone", body, kA).status);
  }
  EXPECT_EQ("Not/AZone\n", zoneOf("127.0.0.2"));
  w = h_->Serve("POST", "/timezone", "{\"timezone\": \"UTC\"}", kB);
  EXPECT_EQ(401, w.status);
  EXPECT_EQ("{\"error\": \"User not registered\"}\n", w.body);
  // The body is decoded before the registration test.
  EXPECT_EQ(400, h_->Serve("POST", "/timezone", "[]", kB).status);
  for (const char* method : {"GET", "PUT", "post"}) {
    EXPECT_EQ(405, h_->Serve(method, "/timezone", "{}", kA).status);
  }
}

TEST_P(TimezonePreferenceTest, AFailedWriteAnswers500AndKeepsTheZone) {
  // Refused from here on, after SetUp has written the row of "ann".
  h_->RefuseWritesTo("users");
  testing::internal::CaptureStdout();
  FakeResponseWriter w =
      h_->Serve("POST", "/timezone", "{\"timezone\": \"Asia/Tokyo\"}", kA);
  EXPECT_EQ("writes refused\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(500, w.status);
  EXPECT_EQ("{\"error\": \"Database error\"}\n", w.body);
  // SetUp sent no zone, so this is the value the row got at registration, untouched by the failed
  // write.
  EXPECT_EQ("America/New_York\n", zoneOf("127.0.0.2"));
}

PARLEY_ON_BOTH_STORES(TimezonePreferenceTest);

}  // namespace
}  // namespace parley
