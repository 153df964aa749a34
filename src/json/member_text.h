// ReadMemberText: the streaming decoder of request bodies, which reads one
// member's text from a JSON object without building its tree.
#ifndef PARLEY_JSON_MEMBER_TEXT_H_
#define PARLEY_JSON_MEMBER_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

#include "util/byte_source.h"

namespace parley::json {

// Reads the first JSON value from `in` under the rules of ParseFirst
// (value.h), and yields the text of the member of that value whose name
// matches `key` (NameMatches): "" when the value is null, or an object
// without such a member or with only null ones; the decoded string of the
// last such member otherwise. Fails (nullopt) where ParseFirst fails, when
// the value is neither null nor an object, and when a member of that name
// has a value other than a string or null. Builds no tree: of the value it
// keeps only the one text, the start of each member name of the top level,
// and one bit per open container. Stops reading at the end of the value, or
// as soon as the outcome is a failure.
[[nodiscard]] std::optional<std::string> ReadMemberText(ByteSource& in,
                                                        std::string_view key);

}  // namespace parley::json

#endif  // PARLEY_JSON_MEMBER_TEXT_H_
