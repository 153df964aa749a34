// CompareUserRows: what changed between two readings of every user row, as
// the event stream can tell it to the open pages.
#ifndef PARLEY_CHAT_USER_ROW_CHANGES_H_
#define PARLEY_CHAT_USER_ROW_CHANGES_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/user_rows.h"

namespace parley {

struct UserRowChanges {
  // Nothing less than every viewer reading its window again says it.
  bool reset = false;
  // The addresses whose viewers alone must read theirs again: a zone
  // changed, or a first row came for an address without older messages.
  std::unordered_set<std::string> zoned;
  // Renames (from, to), in no particular order: no new name is another's
  // old one.
  std::vector<std::pair<std::string, std::string>> renames;
};

// Compares `before` with `after`, read when the digest of the user rows
// had moved. `older_messages(ip)` tells whether the address has a message
// that the pages may show already (nullopt: not known). A reset when a row
// went, more than `max_new` addresses came, a name became or was "", more
// than `max_renames` renames came or one hands a name on, an address with
// older messages got its first row, or nothing explains the moved digest
// (a change of a row that the kept rows leave out).
UserRowChanges CompareUserRows(
    const UserRows& before, const UserRows& after, std::size_t max_new,
    std::size_t max_renames,
    const std::function<std::optional<bool>(const std::string& ip)>&
        older_messages);

}  // namespace parley

#endif  // PARLEY_CHAT_USER_ROW_CHANGES_H_
