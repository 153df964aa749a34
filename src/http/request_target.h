// Percent-decoding of request paths and percent-encoding of paths for
// Location fields.
#ifndef PARLEY_HTTP_PERCENT_H_
#define PARLEY_HTTP_PERCENT_H_

#include <optional>
#include <string>
#include <string_view>

namespace parley {

// Decodes every "%XX" (hexadecimal, either case). Returns nullopt when a
// "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s);

// Encodes a decoded path for use in a URL: unreserved characters, "/" and
// the sub-delimiters $ & + , : ; = @ stay, every other byte becomes "%XX"
// (upper-case hexadecimal).
std::string EscapePath(std::string_view path);

}  // namespace parley

#endif  // PARLEY_HTTP_PERCENT_H_
