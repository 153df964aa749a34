/*
 * Checks the field list of a message: lookups ignore case, while the stored spelling and order
 * stay visible through fields().
 */
#include "http/header_fields.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace parley {
namespace {

TEST(HeaderFieldsTest, NamesCompareWithoutCaseAndLinesKeepTheirOrder) {
  HeaderFields h;
  EXPECT_TRUE(h.empty());
  h.Add("X-Forwarded-For", "1.1.1.1");
  h.Add("Content-Type", "text/plain");
  h.Add("x-forwarded-for", "2.2.2.2, 3.3.3.3");
  EXPECT_EQ("1.1.1.1", h.Get("X-FORWARDED-FOR"));
  // One value per line; the comma in the second line does not split it.
  EXPECT_EQ((std::vector<std::string_view>{"1.1.1.1", "2.2.2.2, 3.3.3.3"}),
            h.Values("X-Forwarded-For"));
  EXPECT_TRUE(h.Has("content-type"));
  EXPECT_FALSE(h.Has("Content-Length"));
  // A missing field reads as "", so only Has tells it from an empty one.
  EXPECT_EQ("", h.Get("Content-Length"));

  h.Set("X-FORWARDED-FOR", "4.4.4.4");  // replaces every line of the name
  EXPECT_EQ((std::vector<std::string_view>{"4.4.4.4"}),
            h.Values("x-forwarded-for"));
  // Both old lines are gone, and the new one stands last with the spelling given to Set, not in
  // the place of the first.
  ASSERT_EQ(2u, h.fields().size());
  EXPECT_EQ("Content-Type", h.fields()[0].first);
  EXPECT_EQ("X-FORWARDED-FOR", h.fields()[1].first);
  h.Del("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(1u, h.fields().size());
}

}  // namespace
}  // namespace parley
