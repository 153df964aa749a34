// NameMatches: how the members of request bodies and of the configuration
// file are matched to the names the program knows.
#ifndef PARLEY_JSON_MEMBER_NAME_H_
#define PARLEY_JSON_MEMBER_NAME_H_

#include <string_view>

namespace parley::json {

// True when `name` equals the ASCII `key` exactly or under Unicode simple
// case folding (so "MESSAGE", "meſſage" match "message", and U+212A matches
// k).
bool NameMatches(std::string_view name, std::string_view key);

}  // namespace parley::json

#endif  // PARLEY_JSON_MEMBER_NAME_H_
