/*
 * Checks the answers the router gives by itself, before any handler runs: redirects to the
 * canonical path and the refusal of "*". The only route is a catch-all that writes "fallback", so
 * a redirect that failed to happen would show up as status 200 with that text.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/request_target.h"
#include "testutil/fake_http.h"

namespace parley {
namespace {

// One request through a route table with nothing but the catch-all, as the
// HTTP layer passes it on (target split, path decoded).
test::FakeResponseWriter serve(const char* method, const char* target) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request&) { w.Write("fallback"); });
  test::FakeRequest r(method, target);
  // The result is not looked at, so a target that cannot be split still reaches the router.
  SplitTarget(&r.req);
  test::FakeResponseWriter w;
  router.Serve(w, r.req);
  return w;
}

TEST(RouterTest, RedirectsToTheCanonicalPath) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
    const char* content_type;
    const char* body;
  };
  // "/a%20b//c" arrives decoded as "/a b//c", is shortened to "/a b/c" and escaped again for
  // Location. The query is carried over unchanged; its "&" turns into "&amp;" only inside the HTML
  // link. GET and HEAD get the link as a body, whereas PUT gets neither body nor Content-Type.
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
    test::FakeResponseWriter w = serve(c.method, c.target);
    EXPECT_EQ(301, w.status) << c.target;
    EXPECT_EQ(c.location, w.header.Get("Location")) << c.target;
    EXPECT_EQ(c.content_type, w.header.Get("Content-Type")) << c.target;
    EXPECT_EQ(c.body, w.body) << c.method << " " << c.target;
  }
}

TEST(RouterTest, AsteriskTargetIsABadRequest) {
  test::FakeResponseWriter w = serve("GET", "*");
  EXPECT_EQ(400, w.status);
  EXPECT_EQ("", w.body);
  // Besides the 400, the reply asks for the connection to be closed.
  EXPECT_EQ("close", w.header.Get("Connection"));
}

}  // namespace
}  // namespace parley
