/*
 * Checks the steps that turn a request target into a path and a query, and a path back into text
 * for a URL. SplitTarget fills path, query and has_query of a request and decodes the path.
 * CanonicalPath and EscapePath are tested here on their own.
 */
#include "http/request_target.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace parley {
namespace {

TEST(RequestTargetTest, CanonicalPaths) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The result always starts with a slash, ".." cannot climb above the root, and a trailing slash
  // survives: "/ping//" becomes "/ping/".
  const Case kCases[] = {
      {"", "/"},           {"/", "/"},
      {"//messages", "/messages"},
      {"/x/../messages", "/messages"},
      {"/ping//", "/ping/"}, {"/./root.js", "/root.js"},
      {"/..", "/"},        {"users", "/users"},
      {"/a/b/", "/a/b/"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.want, CanonicalPath(c.in)) << c.in;
}

TEST(RequestTargetTest, PercentCodingBothWays) {
  EXPECT_EQ("/ping", PercentDecode("/p%69ng").value_or("<none>"));
  EXPECT_EQ("a/b", PercentDecode("a%2fb").value_or("<none>"));
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) {
    EXPECT_EQ(std::nullopt, PercentDecode(bad)) << bad;
  }
  // Only the space and the apostrophe are coded here; the slashes and the other signs stay as they
  // are.
  EXPECT_EQ("/a%20b/%27x/$&+,:;=@~", EscapePath("/a b/'x/$&+,:;=@~"));
  // Coding works on bytes, so the two-byte letter gives two codes. The length 3 keeps the zero
  // byte in the string.
  EXPECT_EQ("%C3%A9%00", EscapePath(std::string("\xC3\xA9\0", 3)));
}

TEST(RequestTargetTest, SplitsOriginAndAbsoluteForms) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
    bool has_query;
  };
  // has_query tells "/users?" from a target without a question mark, as the query is empty in
  // both.
  const Case kCases[] = {
      {"/p%69ng?v=3", true, "/ping", "v=3", true},
      {"/users?", true, "/users", "", true},
      {"http://host/messages?x", true, "/messages", "x", true},
      {"http://host", true, "/", "", false},
      {"http://host?q", true, "/", "q", true},
      {"nothing", false, "", "", false},
      {"://host/x", false, "", "", false},
      {"/bad%zz", false, "", "", false},
  };
  for (const Case& c : kCases) {
    Request r;
    r.target = c.target;
    EXPECT_EQ(c.ok, SplitTarget(&r)) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(c.path, r.path) << c.target;
    EXPECT_EQ(c.query, r.query) << c.target;
    EXPECT_EQ(c.has_query, r.has_query) << c.target;
  }
}

}  // namespace
}  // namespace parley
