/*
 * Checks which request targets reach a handler and which get the plain 404 reply, then the headers
 * of the page files and of that 404. One table of method, target, status and body is run against a
 * single server with an empty message store.
 */
#include "chat/server.h"

#include <gtest/gtest.h>

#include "endpoint_fixture.h"
#include "testutil/fake_http.h"

namespace parley {
namespace {

using test::ServerHarness;

using RouteTableTest = EndpointTest;

TEST_P(RouteTableTest, PathsAreExactAndEverythingElseIsNotFound) {
  ServerHarness& h = *h_;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // A path must match in full and in case, but a query is ignored and the page files answer to
  // other methods than GET. Escapes are decoded, so "/p%69ng" is "/ping", yet an escaped slash
  // does not act as a separator and "/messages%2Flength" is not found.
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
  // With neither header sent, a browser has no validator for a conditional request and gets the
  // full page.
  EXPECT_FALSE(page.header.Has("Last-Modified"));
  EXPECT_FALSE(page.header.Has("ETag"));
  test::FakeResponseWriter missing = h.Serve("GET", "/nowhere");
  EXPECT_EQ("text/plain; charset=utf-8", missing.header.Get("Content-Type"));
  EXPECT_EQ("nosniff", missing.header.Get("X-Content-Type-Options"));
}

PARLEY_ON_BOTH_STORES(RouteTableTest);

}  // namespace
}  // namespace parley
