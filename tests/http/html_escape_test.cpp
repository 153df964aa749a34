/*
 * Checks HTML escaping together with the function that predicts its length.
 */
#include "http/html_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace parley {
namespace {

TEST(HtmlEscapeTest, EscapesTheFiveCharactersOnly) {
  std::string out;
  AppendHtmlEscaped(&out, "a&b<c>d\"e'f\ng");
  EXPECT_EQ("a&amp;b&lt;c&gt;d&#34;e&#39;f\ng", out);
}

TEST(HtmlEscapeTest, SizeIsTheLengthAppended) {
  for (std::string_view s : {"", "plain", "a&b<c>d\"e'f\ng", "&&&", "\xff<"}) {
    // Starting with a character shows that the function appends rather than replaces; it is
    // subtracted again below.
    std::string out = "x";
    AppendHtmlEscaped(&out, s);
    EXPECT_EQ(out.size() - 1, HtmlEscapedSize(s)) << s;
  }
}

}  // namespace
}  // namespace parley
