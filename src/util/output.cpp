/*
 * Joins a line and its line feed in one buffer before writing, and makes only an error text's
 * first letter small.
 */
#include "util/output.h"

#include <cstdio>
#include <cstring>

#include "util/ascii.h"

namespace parley {

void PrintLine(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string SystemErrorText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = LowerAscii(text[0]);
  return text;
}

}  // namespace parley
