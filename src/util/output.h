// Output lines and system error texts: how the program writes its own lines
// to standard output, and how it words an operating system error.
#ifndef PARLEY_UTIL_OUTPUT_H_
#define PARLEY_UTIL_OUTPUT_H_

#include <string>
#include <string_view>

namespace parley {

// Writes `line` and a line feed to standard output in one write, so that
// lines of concurrent requests do not mix, and flushes it. Thread-safe.
void PrintLine(std::string_view line);

// The operating system's text for an error number, in lower case as the
// system's own messages print it ("no such file or directory").
std::string SystemErrorText(int errnum);

}  // namespace parley

#endif  // PARLEY_UTIL_OUTPUT_H_
