#include "json/member_name.h"

#include "json/utf8.h"
#include "util/ascii.h"

namespace parley::json {

bool NameMatches(std::string_view name, std::string_view key) {
  if (name == key) return true;
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  std::size_t n = name.size();
  std::size_t i = 0;
  for (char k : key) {
    if (i == n) return false;
    const char lower = LowerAscii(k);
    unsigned char b = s[i];
    if (b < 0x80) {
      if (LowerAscii(static_cast<char>(b)) != lower) return false;
      ++i;
      continue;
    }
    std::size_t len = WellFormedLength(s + i, n - i);
    // U+017F folds to s and U+212A to k; no other non-ASCII code point
    // folds to an ASCII letter.
    if (len == 2 && b == 0xC5 && s[i + 1] == 0xBF && lower == 's') {
      i += 2;
    } else if (len == 3 && b == 0xE2 && s[i + 1] == 0x84 && s[i + 2] == 0xAA &&
               lower == 'k') {
      i += 3;
    } else {
      return false;
    }
  }
  return i == n;
}

}  // namespace parley::json
