#include "http/server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil.h"

namespace parley {
namespace {

using test::ServerHarness;

TEST(RouterTest, PathsAreExactAndEverythingElseIsNotFound) {
  ServerHarness h;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case kCases[] = {
      {"GET", "/", 200, "<!doctype html><title>chat</title>\n"},
      {"POST", "/", 200, "<!doctype html><title>chat</title>\n"},
      {"DELETE", "/", 200, "<!doctype html><title>chat</title>\n"},
      {"GET", "/root.js?v=3", 200, "console.log('chat');\n"},
      {"PUT", "/root.css", 200, "body { margin: 0; }\n"},
      {"GET", "/index.html", 404, "404 page not found\n"},
      {"GET", "/ping/", 404, "404 page not found\n"},
      {"GET", "/MESSAGES", 404, "404 page not found\n"},
      {"GET", "/messages%2Flength", 404, "404 page not found\n"},
      {"GET", "/p%69ng", 200, ""},
      {"GET", "/messages/length", 200, "{\"length\":0}\n"},
  };
  for (const Case& c : kCases) {
    test::FakeResponseWriter w = h.Serve(c.method, c.target);
    EXPECT_EQ(c.status, w.status) << c.method << " " << c.target;
    EXPECT_EQ(c.body, w.body) << c.method << " " << c.target;
  }
  test::FakeResponseWriter js = h.Serve("GET", "/root.js");
  EXPECT_EQ("application/javascript", js.header.Get("Content-Type"));
  EXPECT_EQ("text/css", h.Serve("GET", "/root.css").header.Get("Content-Type"));
  test::FakeResponseWriter page = h.Serve("GET", "/");
  EXPECT_EQ("text/html", page.header.Get("Content-Type"));
  EXPECT_FALSE(page.header.Has("Last-Modified"));
  EXPECT_FALSE(page.header.Has("ETag"));
  test::FakeResponseWriter missing = h.Serve("GET", "/nowhere");
  EXPECT_EQ("text/plain; charset=utf-8", missing.header.Get("Content-Type"));
  EXPECT_EQ("nosniff", missing.header.Get("X-Content-Type-Options"));
}

TEST(RouterTest, RedirectsToTheCanonicalPath) {
  ServerHarness h;
  struct Case {
    const char* method;
    const char* target;
    const char* location;
    const char* content_type;
    const char* body;
  };
  const Case kCases[] = {
      {"GET", "//users", "/users", "text/html; charset=utf-8",
       "<a href=\"/users\">Moved Permanently</a>.\n\n"},
      // The HTTP layer sends HEAD the length of this body, not the body.
      {"HEAD", "//users", "/users", "text/html; charset=utf-8",
       "<a href=\"/users\">Moved Permanently</a>.\n\n"},
      {"PUT", "//messages", "/messages", "", ""},
      {"GET", "/x/../messages", "/messages", "text/html; charset=utf-8",
       "<a href=\"/messages\">Moved Permanently</a>.\n\n"},
      {"GET", "/ping//", "/ping/", "text/html; charset=utf-8",
       "<a href=\"/ping/\">Moved Permanently</a>.\n\n"},
      {"GET", "/./root.js?v=1&w=2", "/root.js?v=1&w=2",
       "text/html; charset=utf-8",
       "<a href=\"/root.js?v=1&amp;w=2\">Moved Permanently</a>.\n\n"},
      {"GET", "/a%20b//c", "/a%20b/c", "text/html; charset=utf-8",
       "<a href=\"/a%20b/c\">Moved Permanently</a>.\n\n"},
      {"GET", "/%27x//", "/%27x/", "text/html; charset=utf-8",
       "<a href=\"/%27x/\">Moved Permanently</a>.\n\n"},
  };
  for (const Case& c : kCases) {
    test::FakeResponseWriter w = h.Serve(c.method, c.target);
    EXPECT_EQ(301, w.status) << c.target;
    EXPECT_EQ(c.location, w.header.Get("Location")) << c.target;
    EXPECT_EQ(c.content_type, w.header.Get("Content-Type")) << c.target;
    EXPECT_EQ(c.body, w.body) << c.method << " " << c.target;
  }
}

TEST(RouterTest, AsteriskTargetIsABadRequest) {
  ServerHarness h;
  test::FakeResponseWriter w = h.Serve("GET", "*");
  EXPECT_EQ(400, w.status);
  EXPECT_EQ("", w.body);
  EXPECT_EQ("close", w.header.Get("Connection"));
}

TEST(PageFilesTest, AreReadOnEveryRequestAndMissingOnesAreEmpty) {
  ServerHarness h;
  test::WriteFile(h.dir().File("index.html"), "changed");
  EXPECT_EQ("changed", h.Serve("GET", "/").body);
  std::filesystem::remove(h.dir().File("index.html"));
  test::FakeResponseWriter w = h.Serve("GET", "/");
  EXPECT_EQ(200, w.status);
  EXPECT_EQ("", w.body);
  EXPECT_EQ("text/html", w.header.Get("Content-Type"));
}

class PresenceTest : public testing::Test {
 protected:
  PresenceTest() {
    h_.server().TEST_SetClock([this] { return now_; });
  }
  std::string users(const std::string& peer) {
    return h_.Serve("GET", "/users", "", peer).body;
  }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

  ServerHarness h_;
  Server::Clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(PresenceTest, PingRecordsAnyMethodWithAnEmptyReply) {
  for (const char* method : {"GET", "POST", "DELETE", "get"}) {
    test::FakeResponseWriter w = h_.Serve(method, "/ping", "{", "127.0.0.5:1");
    EXPECT_EQ(200, w.status);
    EXPECT_TRUE(w.wrote_header);
    EXPECT_EQ("", w.body);
    EXPECT_TRUE(w.header.empty());
  }
  EXPECT_EQ("{\"users\":[\"\",\"\"]}\n", users("127.0.0.6:1"));
}

TEST_F(PresenceTest, UsersListsNamesAndGuests) {
  EXPECT_EQ("{\"users\":[\"\"]}\n", users("127.0.0.2:1"));
  EXPECT_EQ(200, h_.Serve("PUT", "/username", "{\"username\":\"ann\"}",
                          "127.0.0.3:1")
                     .status);
  h_.Serve("GET", "/ping", "", "127.0.0.3:9");
  std::string list = users("127.0.0.2:2");
  EXPECT_TRUE(list == "{\"users\":[\"ann\",\"\"]}\n" ||
              list == "{\"users\":[\"\",\"ann\"]}\n")
      << list;
}

TEST_F(PresenceTest, EntriesExpireAfterMoreThanTenSeconds) {
  h_.Serve("GET", "/ping", "", "127.0.0.2:1");
  advance(std::chrono::seconds(10));
  h_.Serve("GET", "/ping", "", "127.0.0.3:1");  // 127.0.0.2 is exactly 10 s old
  {
    MutexLock lock(&h_.server().mu);
    EXPECT_EQ(2u, h_.server().Connected.size());
  }
  advance(std::chrono::nanoseconds(1));
  h_.Serve("GET", "/ping", "", "127.0.0.3:1");
  MutexLock lock(&h_.server().mu);
  EXPECT_EQ(1u, h_.server().Connected.size());
  EXPECT_EQ(1u, h_.server().Connected.count("127.0.0.3"));
}

TEST_F(PresenceTest, CleanupRemovesEveryStaleEntryInOneWalk) {
  for (int i = 0; i < 200; ++i) {
    h_.server().updateActivity("10.0.0." + std::to_string(i));
  }
  advance(std::chrono::seconds(5));
  for (int i = 0; i < 200; i += 2) {
    h_.server().updateActivity("10.0.0." + std::to_string(i));
  }
  advance(std::chrono::seconds(6));
  h_.server().cleanupActivity();
  MutexLock lock(&h_.server().mu);
  EXPECT_EQ(100u, h_.server().Connected.size());
  for (const auto& entry : h_.server().Connected) {
    EXPECT_EQ(0, std::stoi(entry.first.substr(7)) % 2) << entry.first;
  }
}

TEST_F(PresenceTest, UsersRefusesOtherMethodsWithoutRecording) {
  for (const char* method : {"POST", "HEAD", "get"}) {
    test::FakeResponseWriter w = h_.Serve(method, "/users", "", "127.0.0.9:1");
    EXPECT_EQ(405, w.status);
    EXPECT_EQ("{\"error\": \"Method not allowed\"}\n", w.body);
  }
  MutexLock lock(&h_.server().mu);
  EXPECT_TRUE(h_.server().Connected.empty());
}

}  // namespace
}  // namespace parley
