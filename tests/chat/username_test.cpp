/*
 * Drives the username endpoints through ServerHarness::Serve and checks status, reply and what is
 * stored afterwards. A request carries a peer string, and its address part decides whose name is
 * meant. A PUT passes the method test, JSON parsing, the length test, the character and uniqueness
 * tests and then the write, and the first to fail picks the answer. Tests about the length limit
 * build their own harness with MakeHarness; the others use the fixture's h_.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chat/server.h"
#include "endpoint_fixture.h"
#include "testutil/fake_http.h"

namespace parley {
namespace {

using test::FakeResponseWriter;
using test::ServerHarness;

using UsernameTest = EndpointTest;

constexpr char kA[] = "127.0.0.2:1000";
constexpr char kB[] = "127.0.0.3:1000";

// The name goes in without JSON escaping, so it must hold no quote, backslash or control
// character.
std::string nameBody(const std::string& name) {
  return "{\"username\": \"" + name + "\"}";
}

TEST_P(UsernameTest, TestsLengthThenCharactersThenUniqueness) {
  std::unique_ptr<ServerHarness> harness = MakeHarness(10);
  ServerHarness& h = *harness;
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const std::string kTaken = "taken";
  ASSERT_EQ(200, h.Serve("PUT", "/username", nameBody(kTaken), kB).status);
  const Case kCases[] = {
      {nameBody("abcdefghijk"), 413,
       "{\"error\": \"Username too long (11 out of 10 characters maximum)\"}\n"},
      {nameBody("a-b c.d!e?f"), 413,
       "{\"error\": \"Username too long (11 out of 10 characters maximum)\"}\n"},
      {nameBody("Zo\u00eb_\u00eb\u00eb\u00eb\u00eb"), 413,
       "{\"error\": \"Username too long (13 out of 10 characters maximum)\"}\n"},
      {nameBody("Zo\u00eb_1"), 400,
       "{\"error\": \"Username must only contain alphanumeric characters "
       "and/or underscores\"}\n"},
      {nameBody("a b"), 400,
       "{\"error\": \"Username must only contain alphanumeric characters "
       "and/or underscores\"}\n"},
      {nameBody("a-b"), 400,
       "{\"error\": \"Username must only contain alphanumeric characters "
       "and/or underscores\"}\n"},
      {nameBody("a.b"), 400,
       "{\"error\": \"Username must only contain alphanumeric characters "
       "and/or underscores\"}\n"},
      {nameBody(kTaken), 409, "{\"error\": \"Username already exists\"}\n"},
      {"{\"username\": 5}", 400, "{\"error\": \"Invalid JSON\"}\n"},
      {"{\"username\": \"abcdefghijklmn\"", 400, "{\"error\": \"Invalid JSON\"}\n"},
      {nameBody("abcdefghij"), 200, "{\"status\":\"Username registered\"}\n"},
  };
  for (const Case& c : kCases) {
    FakeResponseWriter w = h.Serve("PUT", "/username", c.body, kA);
    EXPECT_EQ(c.status, w.status) << c.body;
    EXPECT_EQ(c.reply, w.body) << c.body;
  }
  EXPECT_EQ("abcdefghij", h.server().Database->UserNameGet("127.0.0.2").value_or(""));
}

TEST_P(UsernameTest, RenamesKeepOneRowAndTheCurrentNameIsTaken) {
  ServerHarness& h = *h_;
  EXPECT_EQ(200, h.Serve("PUT", "/username", nameBody("first"), kA).status);
  EXPECT_EQ(200, h.Serve("PUT", "/username", nameBody("second"), kA).status);
  // The name is taken even for the client that holds it, so repeating it conflicts.
  EXPECT_EQ(409, h.Serve("PUT", "/username", nameBody("second"), kA).status);
  EXPECT_FALSE(h.server().Database->UserNameExists("first"));
  EXPECT_EQ("{\"hasUsername\":true,\"username\":\"second\"}\n",
            h.Serve("GET", "/username/status", "", kA).body);
  // Names differing in case belong to different clients.
  EXPECT_EQ(200, h.Serve("PUT", "/username", nameBody("Second"), kB).status);
}

TEST_P(UsernameTest, EmptyNameAndLimits) {
  {
    std::unique_ptr<ServerHarness> harness = MakeHarness(0);
    ServerHarness& h = *harness;
    // A missing member gives the empty name, and 0 bytes fit a limit of 0, so it is registered
    // like another name.
    EXPECT_EQ(200, h.Serve("PUT", "/username", "{}", kA).status);
    EXPECT_EQ("{\"hasUsername\":true,\"username\":\"\"}\n",
              h.Serve("GET", "/username/status", "", kA).body);
    // null gives the empty name too, which kA now holds.
    EXPECT_EQ(409, h.Serve("PUT", "/username", "{\"username\": null}", kB).status);
    EXPECT_EQ(413, h.Serve("PUT", "/username", nameBody("a"), kB).status);
  }
  // With -1 even the empty name is too long, as 0 > -1; the body null parses, hence 413 and not
  // 400.
  std::unique_ptr<ServerHarness> negative = MakeHarness(-1);
  FakeResponseWriter w = negative->Serve("PUT", "/username", "null", kA);
  EXPECT_EQ(413, w.status);
  EXPECT_EQ("{\"error\": \"Username too long (0 out of -1 characters maximum)\"}\n",
            w.body);
}

// The page learns the limit here instead of from a refused name; nothing
// is registered by asking.
TEST_P(UsernameTest, LimitsStateTheLongestName) {
  for (const std::int64_t max : {10, 0, -1}) {
    std::unique_ptr<ServerHarness> harness = MakeHarness(max);
    FakeResponseWriter w = harness->Serve("GET", "/username/limits", "", kA);
    EXPECT_EQ(200, w.status) << max;
    EXPECT_EQ("application/json", w.header.Get("Content-Type"));
    EXPECT_EQ("{\"nameMaxLength\":" + std::to_string(max) + "}\n", w.body);
    EXPECT_EQ("{\"hasUsername\":false,\"username\":\"\"}\n",
              harness->Serve("GET", "/username/status", "", kA).body);
    // Methods match by case, and HEAD is not served as a GET.
    for (const char* method : {"PUT", "POST", "get", "HEAD"}) {
      EXPECT_EQ(405, harness->Serve(method, "/username/limits", "", kA).status)
          << method;
    }
  }
}

TEST_P(UsernameTest, MethodsAreTestedFirst) {
  ServerHarness& h = *h_;
  // The body is broken JSON, so 405 instead of 400 shows that the method is tested before parsing.
  for (const char* method : {"POST", "put", "GET", "HEAD", "OPTIONS"}) {
    FakeResponseWriter w = h.Serve(method, "/username", "{", kA);
    EXPECT_EQ(405, w.status) << method;
    EXPECT_EQ("text/plain; charset=utf-8", w.header.Get("Content-Type"));
  }
  for (const char* method : {"PUT", "get", "HEAD"}) {
    EXPECT_EQ(405, h.Serve(method, "/username/status", "", kA).status) << method;
  }
  EXPECT_EQ("{\"hasUsername\":false,\"username\":\"\"}\n",
            h.Serve("GET", "/username/status", "", kA).body);
}

TEST_P(UsernameTest, RacingClientsGetOneSuccessForAFreeName) {
  ServerHarness& h = *h_;
  for (int round = 0; round < 50; ++round) {
    const std::string name = "race" + std::to_string(round);
    std::atomic<int> ok{0}, conflict{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // i is copied because the loop changes it while the threads run; the references hold because
      // the join comes before the round ends.
      threads.emplace_back([&, i] {
        std::string peer = "127.1." + std::to_string(round) + "." +
                           std::to_string(i) + ":1";
        int status = h.Serve("PUT", "/username", nameBody(name), peer).status;
        (status == 200 ? ok : conflict)++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(1, ok.load()) << name;
    EXPECT_EQ(3, conflict.load()) << name;
  }
}

// A write that fails after the tests passed answers 500 and changes
// nothing, for a new name and for a rename alike.
TEST_P(UsernameTest, AFailedWriteAnswers500) {
  ServerHarness& h = *h_;
  ASSERT_EQ(200, h.Serve("PUT", "/username", nameBody("first"), kA).status);
  // Reads still work from here on, so "second" passes as free and the failure comes from the
  // write.
  h.RefuseWritesTo("users");
  testing::internal::CaptureStdout();
  // kA has a row, so this is a rename for it; kB has none and registers anew.
  for (const char* peer : {kA, kB}) {
    FakeResponseWriter w = h.Serve("PUT", "/username", nameBody("second"), peer);
    EXPECT_EQ(500, w.status) << peer;
    EXPECT_EQ("{\"error\": \"Database error\"}\n", w.body) << peer;
  }
  EXPECT_EQ("writes refused\nwrites refused\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ("{\"hasUsername\":true,\"username\":\"first\"}\n",
            h.Serve("GET", "/username/status", "", kA).body);
  EXPECT_EQ("{\"hasUsername\":false,\"username\":\"\"}\n",
            h.Serve("GET", "/username/status", "", kB).body);
}

// TEST_P bodies run only once their suite is instantiated, so the tests above depend on this line.
PARLEY_ON_BOTH_STORES(UsernameTest);

}  // namespace
}  // namespace parley
