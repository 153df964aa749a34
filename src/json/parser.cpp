/*
 * Turns one byte into quoted, printable ASCII for syntax error texts.
 */
#include "json/parser.h"

#include "util/ascii.h"

namespace parley::json {

std::string Quoted(unsigned char c) {
  // Must precede the printable-range test, which would leave the quote unescaped.
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  std::string s = "'\\x";
  AppendHexByte(&s, c, HexCase::kLower);
  s.push_back('\'');
  return s;
}

}  // namespace parley::json
