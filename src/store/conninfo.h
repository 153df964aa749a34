// MaskedConninfo: a PostgreSQL connection string as it may be printed, with
// its password hidden.
#ifndef PARLEY_STORE_CONNINFO_H_
#define PARLEY_STORE_CONNINFO_H_

#include <string>
#include <string_view>

namespace parley {

// The placeholder printed for a password.
inline constexpr std::string_view kMaskedPassword = "********";

// `conninfo` (a libpq connection string: "key=value ..." or a
// postgresql:// or postgres:// URI) with every password value replaced by
// kMaskedPassword and everything else as written:
//  - key=value: the value of each password keyword, quoted or not;
//  - URI: the password of the user information ("user:secret@host") and
//    the value of each password parameter ("?password=secret", the name
//    read with its percent-escapes decoded).
// A key=value text that libpq could not read either (a word without "=",
// an unterminated quote) is masked from that word or value on, since it
// might be a password.
std::string MaskedConninfo(std::string_view conninfo);

}  // namespace parley

#endif  // PARLEY_STORE_CONNINFO_H_
