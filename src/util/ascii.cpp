/*
 * Works on bytes alone, without the locale, so results are the same on every system; bytes outside
 * ASCII are compared and kept as they are.
 */
#include "util/ascii.h"

#include <charconv>

namespace parley {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
    v.remove_prefix(1);
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  return v;
}

void AppendHexByte(std::string* out, unsigned char byte, HexCase hex_case) {
  const char* digits =
      hex_case == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The byte is unsigned, so both indexes stay within 0 to 15: 0x3F gives 3 and 15.
  out->push_back(digits[byte >> 4]);
  out->push_back(digits[byte & 0xf]);
}

std::optional<std::uint64_t> DecimalValue(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first byte that is no digit, so "12a" yields 12 with end short of the
  // text, and is refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace parley
