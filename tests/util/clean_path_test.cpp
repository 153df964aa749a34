/*
 * Checks that CleanPath simplifies a path from its text alone; none of the paths has to exist.
 */
#include "util/clean_path.h"

#include <gtest/gtest.h>

namespace parley {
namespace {

TEST(CleanPathTest, CleansLexically) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In "a/../.." the first ".." cancels "a" and the second remains, while at the root a ".." has
  // nothing to climb to and vanishes.
  const Case kCases[] = {
      {"/srv/chat/../data/chat.db", "/srv/data/chat.db"},
      {"/srv/chat/static/", "/srv/chat/static"},
      {"/var//www/./index.html", "/var/www/index.html"},
      {"/../..", "/"},
      {"/", "/"},
      {"", "."},
      {"a/../..", ".."},
      {"../../a/../b", "../../b"},
      {"./a/./", "a"},
      {"//a//b//", "/a/b"},
      {"/a/b/..", "/a"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.want, CleanPath(c.in)) << c.in;
}

}  // namespace
}  // namespace parley
