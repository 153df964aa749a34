// AppendString: JSON strings as the replies write them.
#ifndef PARLEY_JSON_WRITER_H_
#define PARLEY_JSON_WRITER_H_

#include <string>
#include <string_view>

namespace parley::json {

// Appends `s` to `out` as a JSON string, quotes included: " \ and control
// characters escaped (\b \t \n \f \r, others \u00xx), < > & as \u003c \u003e
// \u0026, U+2028 and U+2029 as \u2028 \u2029, and each byte that does not
// begin a well-formed UTF-8 sequence as \ufffd.
void AppendString(std::string* out, std::string_view s);

}  // namespace parley::json

#endif  // PARLEY_JSON_WRITER_H_
