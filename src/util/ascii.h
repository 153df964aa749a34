// ASCII helpers: letter case, blanks and hexadecimal digits, for the texts
// of the protocol and of the store, which are bytes and not locale text.
#ifndef PARLEY_UTIL_ASCII_H_
#define PARLEY_UTIL_ASCII_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parley {

// `c` with an ASCII capital letter made small; every other byte as it is.
constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// True when a and b are equal under ASCII case folding.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// `v` without its leading and trailing blanks and tabs.
std::string_view TrimBlanks(std::string_view v);

// The value of a hexadecimal digit of either case (0 to 15); -1 for any
// other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class HexCase { kUpper, kLower };

// Appends the two hexadecimal digits of `byte`: "3F" or "3f".
void AppendHexByte(std::string* out, unsigned char byte, HexCase hex_case);

// The number that `text` spells in decimal digits alone; nullopt for any
// other text (a sign, a blank, none, or past 2^64 - 1).
std::optional<std::uint64_t> DecimalValue(std::string_view text);

}  // namespace parley

#endif  // PARLEY_UTIL_ASCII_H_
