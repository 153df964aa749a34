// Output lines and system error texts: how the program writes its own lines
// to standard output, with the level a journal reads when standard output
// is the journal, how repeated failure lines are summarised, and how it
// words an operating system error.
#ifndef PARLEY_UTIL_OUTPUT_H_
#define PARLEY_UTIL_OUTPUT_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/mutex.h"

namespace parley {

// The syslog levels of the program's lines.
enum class Level { kError = 3, kWarning = 4, kInfo = 6 };

// Writes `line` and a line feed to standard output in one write, so that
// lines of concurrent requests do not mix, and flushes it. When standard
// output is the journal (JournalStreamIsStdout), the line starts with its
// level ("<3>", "<4>", "<6>"); otherwise it is written as given.
// Thread-safe. The first form writes at Level::kInfo.
void PrintLine(std::string_view line);
void PrintLine(Level level, std::string_view line);

// Writes a failure line (a store statement that failed, a file that could
// not be read) at Level::kError. Once SummariseRepeatedFailures(true) was
// called (the server's start does so), the line goes through the process's
// RepeatSummary on the steady clock: a text repeated many times a second is
// printed a few times and then counted. Thread-safe.
void PrintFailure(std::string_view line);
// Turns the summary of PrintFailure on or off (off at first, so that a
// test sees every line). Turning it off prints the counts it holds.
void SummariseRepeatedFailures(bool on);
// Prints the counts the process's RepeatSummary holds (at exit).
void FlushRepeatedFailures();
// How many failure lines PrintFailure was given, printed or counted.
std::uint64_t FailureLines();

// Whether a JOURNAL_STREAM value ("DEVICE:INODE", as systemd sets it when it
// connects standard output to the journal) names the file whose device and
// inode are `device` and `inode`. Null or malformed values name none.
bool JournalStreamNames(const char* value, std::uint64_t device,
                        std::uint64_t inode);
// Whether standard output is the journal: JOURNAL_STREAM names it. Read
// once, at the first line.
bool JournalStreamIsStdout();

// The line as it is written at `level`: with the level's "<N>" in front
// when `journal`, as given otherwise.
std::string LevelledLine(Level level, std::string_view line, bool journal);

// Summarises repeated identical lines. Of one text, the first kPerWindow
// offered within a window of kWindow (opened by the first of them) are let
// through; the others are counted, and the count is given as one line
// "TEXT … repeated N times" with the first line offered after the window
// ended (of any text), or by Flush. At most kTexts texts are followed at
// once; when more come, the oldest windows are closed early.
// Not thread-safe; the time is passed in, so tests drive the clock.
class RepeatSummary {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{1000};
  static constexpr int kPerWindow = 5;
  static constexpr std::size_t kTexts = 64;

  // The lines to print, in order, for `text` offered at `now`.
  std::vector<std::string> Offer(std::string_view text, Clock::time_point now);
  // The count lines of every open window, which are then closed.
  std::vector<std::string> Flush();

 private:
  struct Window {
    Clock::time_point opened;
    int let_through = 0;
    std::int64_t counted = 0;
  };
  static std::string countLine(const std::string& text, std::int64_t n);
  // Closes the windows that ended by `now` (or, with `all`, every window),
  // appending their count lines to *out.
  void close(Clock::time_point now, bool all, std::vector<std::string>* out);

  std::unordered_map<std::string, Window> windows_;
};

// Which keys (file paths, say) have had their failure reported: First is
// true for the first call with a key and false for every later one.
// Thread-safe; mu_ is a leaf lock.
class ReportedOnce {
 public:
  bool First(const std::string& key) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::unordered_set<std::string> keys_ GUARDED_BY(mu_);
};

// The operating system's text for an error number, in lower case as the
// system's own messages print it ("no such file or directory").
std::string SystemErrorText(int errnum);

}  // namespace parley

#endif  // PARLEY_UTIL_OUTPUT_H_
