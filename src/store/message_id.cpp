#include "store/message_id.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace parley {

namespace {

bool isSqliteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::int64_t> MessageIdOfText(std::string_view text) {
  while (!text.empty() && isSqliteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSqliteSpace(text.back())) text.remove_suffix(1);

  // The form: [+-] digits [. digits] [e [+-] digits], or [+-] . digits ...
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && isDigit(text[i])) ++i, ++digits;
  bool integral = true;
  if (i < n && text[i] == '.') {
    integral = false;
    ++i;
    while (i < n && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    integral = false;
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < n && isDigit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;

  // from_chars takes no '+'.
  std::string_view number = text;
  if (number.front() == '+') number.remove_prefix(1);
  if (integral) {
    std::int64_t value = 0;
    const auto [end, ec] =
        std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc() && end == number.data() + number.size()) {
      return value;
    }
    // Too large for 64 bits: SQLite reads it as a double, as below.
  }
  double value = 0;
  const auto [end, ec] =
      std::from_chars(number.data(), number.data() + number.size(), value);
  // Out of range is an infinity (no id) or a number that rounds to 0,
  // which names no message either: ids start at 1.
  if (ec != std::errc() || std::isinf(value)) return std::nullopt;
  // [-2^63, 2^63): the doubles that a 64-bit integer can equal.
  if (value != std::trunc(value) || value < -9223372036854775808.0 ||
      value >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace parley
