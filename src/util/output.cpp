/*
 * Builds each output line as one string, with a level prefix for the journal, and hands it to
 * stdio in a single call. Failure lines first pass through a process-wide summary when that is
 * switched on: the lock covers only the decision about what to print, and the printing follows
 * once it is released. The summary itself keeps one time window per text and turns the surplus
 * into count lines.
 */
#include "util/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/ascii.h"
#include "util/mutex.h"

namespace parley {

namespace {

void writeLine(std::string out) {
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// The process's summary of failure lines, under its own leaf lock.
struct Failures {
  Mutex mu;
  bool on GUARDED_BY(mu) = false;
  RepeatSummary summary GUARDED_BY(mu);
};

std::atomic<std::uint64_t> failure_lines{0};

// Allocated on first use and never deleted, so a failure line printed while static objects are
// being destroyed still finds a live mutex and summary.
Failures& failures() {
  static Failures* f = new Failures;
  return *f;
}

bool parseNumber(const char** p, std::uint64_t* value) {
  const char* s = *p;
  if (*s < '0' || *s > '9') return false;
  std::uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    // Tested before the multiplication, so that v * 10 + 9 cannot wrap around; a number too long
    // is refused and *p stays where it was.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(*s - '0');
  }
  *value = v;
  *p = s;
  return true;
}

}  // namespace

bool JournalStreamNames(const char* value, std::uint64_t device,
                        std::uint64_t inode) {
  if (value == nullptr) return false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  const char* p = value;
  // The order matters, as each step moves p on for the next: "8:1234" gives dev 8, then ino 1234,
  // and must end there, so "8:1234x" is refused.
  if (!parseNumber(&p, &dev) || *p++ != ':' || !parseNumber(&p, &ino) ||
      *p != '\0') {
    return false;
  }
  return dev == device && ino == inode;
}

bool JournalStreamIsStdout() {
  static const bool journal = [] {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0) return false;
    return JournalStreamNames(std::getenv("JOURNAL_STREAM"),
                              static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino));
  }();
  return journal;
}

std::string LevelledLine(Level level, std::string_view line, bool journal) {
  std::string out;
  if (journal) {
    out += '<';
    out += static_cast<char>('0' + static_cast<int>(level));
    out += '>';
  }
  out += line;
  return out;
}

void PrintLine(std::string_view line) { PrintLine(Level::kInfo, line); }

void PrintLine(Level level, std::string_view line) {
  writeLine(LevelledLine(level, line, JournalStreamIsStdout()));
}

void PrintFailure(std::string_view line) {
  failure_lines.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::string> lines;
  {
    Failures& f = failures();
    MutexLock lock(&f.mu);
    if (f.on) {
      lines = f.summary.Offer(line, RepeatSummary::Clock::now());
    } else {
      lines.emplace_back(line);
    }
  }
  // Printed after the lock is released, so a slow standard output does not hold up other threads
  // that report failures.
  for (const std::string& l : lines) PrintLine(Level::kError, l);
}

std::uint64_t FailureLines() {
  return failure_lines.load(std::memory_order_relaxed);
}

void SummariseRepeatedFailures(bool on) {
  Failures& f = failures();
  {
    MutexLock lock(&f.mu);
    f.on = on;
  }
  // Called outside the locked block because it takes the same mutex, which is not re-entrant;
  // inside, it would deadlock.
  if (!on) FlushRepeatedFailures();
}

void FlushRepeatedFailures() {
  std::vector<std::string> lines;
  {
    Failures& f = failures();
    MutexLock lock(&f.mu);
    lines = f.summary.Flush();
  }
  for (const std::string& l : lines) PrintLine(Level::kError, l);
}

std::string RepeatSummary::countLine(const std::string& text, std::int64_t n) {
  return text + " \xE2\x80\xA6 repeated " + std::to_string(n) + " times";
}

void RepeatSummary::close(Clock::time_point now, bool all,
                          std::vector<std::string>* out) {
  // Count lines in the order the windows opened, so that output is stable.
  std::vector<std::pair<Clock::time_point, std::string>> ended;
  // Windows that counted nothing are erased without a line, since every offer of their text was
  // already let through.
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (all || now - it->second.opened >= kWindow) {
      if (it->second.counted > 0) {
        ended.emplace_back(it->second.opened,
                           countLine(it->first, it->second.counted));
      }
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
  std::stable_sort(
      ended.begin(), ended.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& e : ended) out->push_back(std::move(e.second));
}

std::vector<std::string> RepeatSummary::Offer(std::string_view text,
                                              Clock::time_point now) {
  std::vector<std::string> out;
  // Ended windows close before the text is looked up, so a count comes out ahead of the new line.
  // Seven offers of one text within a second print five lines; an eighth after the window ended
  // returns "repeated 2 times" and then the text, in a new window.
  close(now, false, &out);
  const std::string key(text);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    // Each call adds at most one window, so closing one is enough to stay within kTexts.
    if (windows_.size() >= kTexts) {
      // Too many texts at once: close the oldest window.
      auto oldest = std::min_element(windows_.begin(), windows_.end(),
                                     [](const auto& a, const auto& b) {
                                       return a.second.opened < b.second.opened;
                                     });
      if (oldest->second.counted > 0) {
        out.push_back(countLine(oldest->first, oldest->second.counted));
      }
      windows_.erase(oldest);
    }
    it = windows_.emplace(key, Window{now, 0, 0}).first;
  }
  Window& w = it->second;
  if (w.let_through < kPerWindow) {
    ++w.let_through;
    out.push_back(key);
  } else {
    ++w.counted;
  }
  return out;
}

std::vector<std::string> RepeatSummary::Flush() {
  std::vector<std::string> out;
  // The time is ignored here: with all set, close never looks at a window's age.
  close(Clock::time_point(), true, &out);
  return out;
}

bool ReportedOnce::First(const std::string& key) {
  // Lookup and insertion happen in one step under the lock, so of several threads bringing the
  // same new key just one gets true.
  MutexLock lock(&mu_);
  return keys_.insert(key).second;
}

std::string SystemErrorText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = LowerAscii(text[0]);
  return text;
}

}  // namespace parley
