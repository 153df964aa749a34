// The JSON reader and writer used for request bodies, replies and the
// configuration file.
#ifndef PARLEY_HTTP_JSON_H_
#define PARLEY_HTTP_JSON_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/response_writer.h"

namespace parley::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// One parsed JSON value. Objects keep every member in document order,
// duplicates included. Copying and destruction walk the tree without
// recursion, so a value nested kMaxDepth deep is safe on a small stack.
struct Value {
  Value() = default;
  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept = default;
  ~Value();

  Kind kind = Kind::kNull;
  bool boolean = false;  // kBool
  std::string text;      // kString: decoded UTF-8; kNumber: the literal
  std::vector<Value> items;                            // kArray
  std::vector<std::pair<std::string, Value>> members;  // kObject
};

struct ParseResult {
  std::optional<Value> value;  // absent on a syntax error
  std::string error;           // the syntax error's text when value is absent
};

// Parses text that must hold exactly one JSON value, optionally surrounded
// by white space. Empty input fails with "unexpected end of JSON input".
[[nodiscard]] ParseResult ParseWhole(std::string_view text);

// Reads the first JSON value from `in`, skipping leading white space, and
// stops right after its last byte: nothing after it is examined. Fails on
// empty input, malformed input and input cut off before the value ends.
// Strings decode escapes and surrogate pairs; unpaired surrogates and bytes
// that do not begin well-formed UTF-8 become U+FFFD; raw control characters
// are malformed. Nesting deeper than kMaxDepth is an error.
[[nodiscard]] ParseResult ParseFirst(BodyReader& in);

// Reads the first JSON value from `in` under the rules of ParseFirst, and
// yields the text of the member of that value whose name matches `key`
// (NameMatches): "" when the value is null, or an object without such a
// member or with only null ones; the decoded string of the last such member
// otherwise. Fails (nullopt) where ParseFirst fails, when the value is
// neither null nor an object, and when a member of that name has a value
// other than a string or null. Builds no tree: of the value it keeps only
// the one text, the start of each member name of the top level, and one
// bit per open container. Stops reading at the end of the value, or as
// soon as the outcome is a failure.
[[nodiscard]] std::optional<std::string> ReadMemberText(BodyReader& in,
                                                        std::string_view key);

inline constexpr int kMaxDepth = 10000;

// True when `name` equals the ASCII `key` exactly or under Unicode simple
// case folding (so "MESSAGE", "meſſage" match "message", and U+212A matches
// k).
bool NameMatches(std::string_view name, std::string_view key);

// Appends `s` to `out` as a JSON string, quotes included: " \ and control
// characters escaped (\b \t \n \f \r, others \u00xx), < > & as \u003c \u003e
// \u0026, U+2028 and U+2029 as \u2028 \u2029, and each byte that does not
// begin a well-formed UTF-8 sequence as \ufffd.
void AppendString(std::string* out, std::string_view s);

// A short name of the kind for error texts: "null", "bool", "number",
// "string", "array", "object".
const char* KindName(Kind kind);

}  // namespace parley::json

#endif  // PARLEY_HTTP_JSON_H_
