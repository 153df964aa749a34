// json::Value: a JSON document decoded into a tree, as the configuration
// file is read; and the syntax rules every JSON reader of the program
// follows.
#ifndef PARLEY_JSON_VALUE_H_
#define PARLEY_JSON_VALUE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/byte_source.h"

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
[[nodiscard]] ParseResult ParseFirst(ByteSource& in);

inline constexpr int kMaxDepth = 10000;

// A short name of the kind for error texts: "null", "bool", "number",
// "string", "array", "object".
const char* KindName(Kind kind);

}  // namespace parley::json

#endif  // PARLEY_JSON_VALUE_H_
