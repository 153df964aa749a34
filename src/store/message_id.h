// MessageIdOfText: which message id a client's id text names, read as
// SQLite reads a text compared with an integer column.
#ifndef PARLEY_STORE_MESSAGE_ID_H_
#define PARLEY_STORE_MESSAGE_ID_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace parley {

// The integer that `text` equals under SQLite's comparison of a text with
// an INTEGER column: blanks (space, \t, \n, \v, \f, \r) at both ends are
// ignored, and the rest must be a whole decimal number: an optional sign,
// digits with an optional point and fraction (or a point and digits), and
// an optional exponent. An integer within 64 bits is itself; any other
// number is read as a double and names the integer it equals exactly.
// So "12", "+12", " 12 ", "012", "12.0" and "1.2e1" all name 12. Yields
// nullopt for every other text ("", "abc", "12abc", "0x0C", "12.5",
// 9223372036854775808), which matches no message.
std::optional<std::int64_t> MessageIdOfText(std::string_view text);

}  // namespace parley

#endif  // PARLEY_STORE_MESSAGE_ID_H_
