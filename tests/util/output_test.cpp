/*
 * Checks that PrintLine ends even an empty text with one line feed, and that SystemErrorText gives
 * system messages a lower-case first letter.
 */
#include "util/output.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace parley {
namespace {

TEST(OutputTest, PrintLineWritesOneLine) {
  testing::internal::CaptureStdout();
  PrintLine("Config loaded");
  PrintLine("");
  EXPECT_EQ("Config loaded\n\n", testing::internal::GetCapturedStdout());
}

TEST(OutputTest, SystemErrorTextsBeginInLowerCase) {
  EXPECT_EQ("no such file or directory", SystemErrorText(ENOENT));
  EXPECT_EQ("permission denied", SystemErrorText(EACCES));
}

}  // namespace
}  // namespace parley
