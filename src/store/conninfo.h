// MaskedConninfo: a PostgreSQL connection string as it may be printed, with
// its secrets hidden.
#ifndef PARLEY_STORE_CONNINFO_H_
#define PARLEY_STORE_CONNINFO_H_

#include <string>
#include <string_view>

namespace parley {

// The placeholder printed for a secret.
inline constexpr std::string_view kMaskedPassword = "********";

// `conninfo` (a libpq connection string: "key=value ..." or a
// postgresql:// or postgres:// URI) with every secret replaced by
// kMaskedPassword and everything else as written. Keywords are compared
// without regard to case (and, in a URI, with their percent-escapes
// decoded); the secrets are:
//  - the value of each password and sslpassword keyword, quoted or not, and
//    of each such URI parameter;
//  - the whole user information of a URI ("user:secret@") when it holds a
//    ":". It is taken to end at the URI's last "@", so that a password
//    holding an unescaped "/", "?" or "@" is hidden whole (a "@" later in
//    the URI hides more than the user information, never less);
//  - inside a dbname (keyword, URI parameter or URI path) whose value is
//    itself a URI or holds "=": the secrets of that value, masked by these
//    same rules (its text printed unescaped: decoded from the URI's
//    percent-escapes, or inside single quotes).
// A key=value text that libpq could not read either (a word without "=",
// an unterminated quote) is masked from that word or value on, since it
// might be a secret.
std::string MaskedConninfo(std::string_view conninfo);

}  // namespace parley

#endif  // PARLEY_STORE_CONNINFO_H_
