/*
 * Checks how lines reach standard output and how repeated failures are folded into a count. The
 * print functions are tested by capturing stdout, while RepeatSummary is given its times as
 * arguments, so its tests run through seconds of script without sleeping. Within a window a text
 * is given back a fixed number of times and then only counted; the count comes out when the window
 * ends, on a Flush, or when the window must make room for another text. Small tests of log levels,
 * journal detection, error texts and once-only reports complete the set.
 */
#include "util/output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace parley {
namespace {

using Clock = RepeatSummary::Clock;
using std::chrono::milliseconds;

TEST(OutputTest, PrintLineWritesOneLine) {
  testing::internal::CaptureStdout();
  PrintLine("Config loaded");
  PrintLine("");
  // The error level changes neither the stream nor the text here: the line arrives on stdout with
  // the others.
  PrintLine(Level::kError, "database is locked");
  EXPECT_EQ("Config loaded\n\ndatabase is locked\n",
            testing::internal::GetCapturedStdout());
}

TEST(OutputTest, FailuresAreEveryLineUntilTheSummaryIsOn) {
  testing::internal::CaptureStdout();
  // Twice the window's allowance shows that nothing is held back while the summary is off.
  for (int i = 0; i < 2 * RepeatSummary::kPerWindow; ++i) {
    PrintFailure("writes refused");
  }
  std::string expected;
  for (int i = 0; i < 2 * RepeatSummary::kPerWindow; ++i) {
    expected += "writes refused\n";
  }
  EXPECT_EQ(expected, testing::internal::GetCapturedStdout());

  testing::internal::CaptureStdout();
  SummariseRepeatedFailures(true);
  // With five lines allowed in a window, nine are sent: five are printed and four are held.
  for (int i = 0; i < RepeatSummary::kPerWindow + 4; ++i) {
    PrintFailure("disk full");
  }
  // Turning the summary off has to come before the capture is read, or the held count would be
  // missing. It also keeps the setting from carrying over into later tests in the same process.
  SummariseRepeatedFailures(false);  // prints the count it held
  expected.clear();
  for (int i = 0; i < RepeatSummary::kPerWindow; ++i) expected += "disk full\n";
  expected += "disk full \xE2\x80\xA6 repeated 4 times\n";
  EXPECT_EQ(expected, testing::internal::GetCapturedStdout());
}

TEST(OutputTest, LevelsAreWrittenOnlyForTheJournal) {
  // The number in angle brackets is the syslog priority that the journal reads from the start of a
  // line: 3 for error, 4 for warning, 6 for info.
  const struct {
    Level level;
    bool journal;
    const char* want;
  } kCases[] = {
      {Level::kError, true, "<3>database is locked"},
      {Level::kWarning, true, "<4>database is locked"},
      {Level::kInfo, true, "<6>database is locked"},
      {Level::kError, false, "database is locked"},
      {Level::kInfo, false, "database is locked"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.want, LevelledLine(c.level, "database is locked", c.journal));
  }
}

TEST(OutputTest, JournalStreamNamesOnlyTheFileItsNumbersName) {
  // Only the first row names the file. Both numbers must match and fill the whole value, so a
  // missing half, a leading blank or anything trailing is refused, as are a null pointer and a
  // number too large for 64 bits.
  const struct {
    const char* value;
    bool names;
  } kCases[] = {
      {"2049:123456", true},
      {"2049:123457", false},
      {"2048:123456", false},
      {nullptr, false},
      {"", false},
      {"2049", false},
      {"2049:", false},
      {":123456", false},
      {"2049:123456x", false},
      {"2049:123456:1", false},
      {" 2049:123456", false},
      {"99999999999999999999999:1", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.names, JournalStreamNames(c.value, 2049, 123456))
        << (c.value ? c.value : "(null)");
  }
}

// One step of a summary's script: a text offered (or, for nullptr, a
// Flush) at a time in ms, and the lines it must give.
struct Step {
  // Milliseconds after the start of the script, not after the previous step.
  int at_ms;
  const char* text;
  std::vector<std::string> lines;
};

void play(const std::vector<Step>& script) {
  RepeatSummary summary;
  // The real clock is read once, as a base; every later time is this plus an offset, so the
  // results do not depend on how fast the test runs.
  const Clock::time_point t0 = Clock::now();
  int i = 0;
  for (const Step& s : script) {
    // A step's time plays no part in a Flush, which takes none; there it only labels the failure
    // message.
    const std::vector<std::string> got =
        s.text ? summary.Offer(s.text, t0 + milliseconds(s.at_ms))
               : summary.Flush();
    EXPECT_EQ(s.lines, got) << "step " << i << " at " << s.at_ms << " ms";
    ++i;
  }
}

const std::string kLocked = "database is locked";
std::string repeated(const std::string& text, int n) {
  return text + " \xE2\x80\xA6 repeated " + std::to_string(n) + " times";
}

TEST(RepeatSummaryTest, TheFirstFewOfASecondArePrintedAndTheRestCounted) {
  // The script below spells out five printed lines by hand, so a change of the constant must stop
  // the build here rather than fail in a puzzling way.
  static_assert(RepeatSummary::kPerWindow == 5);
  // The lines at 50 and 999 ms are held, which gives the count of 2 at 1000 ms. The window opened
  // then has held nothing by 5000 ms, so no count line comes out, and the Flush at the end has
  // nothing to say either.
  play({
      {0, "database is locked", {kLocked}},
      {10, "database is locked", {kLocked}},
      {20, "database is locked", {kLocked}},
      {30, "database is locked", {kLocked}},
      {40, "database is locked", {kLocked}},
      {50, "database is locked", {}},
      {999, "database is locked", {}},
      // The window of the first line has ended: its count, then a new one.
      {1000, "database is locked", {repeated(kLocked, 2), kLocked}},
      {1001, "database is locked", {kLocked}},
      {5000, "database is locked", {kLocked}},
      {6000, nullptr, {}},
  });
}

TEST(RepeatSummaryTest, TextsAreCountedApartAndAnyLineEndsAnOldWindow) {
  std::vector<Step> script;
  for (int i = 0; i < RepeatSummary::kPerWindow; ++i) {
    script.push_back({i, "a", {"a"}});
  }
  script.push_back({10, "a", {}});
  script.push_back({11, "a", {}});
  script.push_back({12, "b", {"b"}});
  // Starts at 1 because the line at 12 ms was b's first; these four bring it to five, so the one
  // at 30 ms is held.
  for (int i = 1; i < RepeatSummary::kPerWindow; ++i) {
    script.push_back({20 + i, "b", {"b"}});
  }
  script.push_back({30, "b", {}});
  // a's window ends at 1000 ms, b's at 1012 ms; a line of "c" says both.
  script.push_back({1500, "c", {repeated("a", 2), repeated("b", 1), "c"}});
  // With the line at 1500 ms these make five for c, so the one at 1950 ms is held and the Flush
  // reports it.
  script.push_back({1600, "c", {"c"}});
  script.push_back({1700, "c", {"c"}});
  script.push_back({1800, "c", {"c"}});
  script.push_back({1900, "c", {"c"}});
  script.push_back({1950, "c", {}});
  script.push_back({1960, nullptr, {repeated("c", 1)}});
  // The window opened at 1500 ms would last until 2500 ms, yet this line is printed: Flush closes
  // windows as well as reporting their counts.
  script.push_back({1970, "c", {"c"}});
  play(script);
}

TEST(RepeatSummaryTest, ManyTextsAtOnceCloseTheOldestWindows) {
  RepeatSummary summary;
  const Clock::time_point t0 = Clock::now();
  // One more than the allowance, so exactly one line is held when the window is closed.
  for (int i = 0; i < RepeatSummary::kPerWindow + 1; ++i) {
    summary.Offer("first", t0);
  }
  // Starts at 1 since "first" already takes one of the kTexts places; after the loop the table is
  // full.
  for (std::size_t i = 1; i < RepeatSummary::kTexts; ++i) {
    const std::string text = std::string("t") += std::to_string(i);
    EXPECT_EQ(std::vector<std::string>{text},
              summary.Offer(text, t0 + milliseconds(1)));
  }
  // One text more than are followed: the oldest window ("first") is closed.
  EXPECT_EQ((std::vector<std::string>{repeated("first", 1), "new"}),
            summary.Offer("new", t0 + milliseconds(2)));
  // "first" begins afresh after its window was closed, so it is printed at once. Making room for
  // it closes another window, but that one had held nothing and gives no line.
  EXPECT_EQ(std::vector<std::string>{"first"},
            summary.Offer("first", t0 + milliseconds(3)));
}

TEST(OutputTest, SystemErrorTextsBeginInLowerCase) {
  EXPECT_EQ("no such file or directory", SystemErrorText(ENOENT));
  EXPECT_EQ("permission denied", SystemErrorText(EACCES));
}

TEST(OutputTest, ReportedOnceIsTrueOncePerKey) {
  ReportedOnce once;
  EXPECT_TRUE(once.First("/a"));
  EXPECT_FALSE(once.First("/a"));
  EXPECT_TRUE(once.First("/b"));
  // Asking about another key in between does not make the first one new again.
  EXPECT_FALSE(once.First("/a"));
}

}  // namespace
}  // namespace parley
