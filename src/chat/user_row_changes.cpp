#include "chat/user_row_changes.h"

namespace parley {

UserRowChanges CompareUserRows(
    const UserRows& before, const UserRows& after, std::size_t max_new,
    std::size_t max_renames,
    const std::function<std::optional<bool>(const std::string& ip)>&
        older_messages) {
  UserRowChanges c;
  if (before.rows.size() > after.rows.size() ||
      after.rows.size() - before.rows.size() > max_new) {
    c.reset = true;
    return c;
  }
  bool explained = false;
  for (const auto& [ip, row] : after.rows) {
    const auto was = before.rows.find(ip);
    if (was == before.rows.end()) {
      const std::optional<bool> older = older_messages(ip);
      if (!older.has_value() || *older) {
        c.reset = true;
        return c;
      }
      c.zoned.insert(ip);
      explained = true;
      continue;
    }
    if (was->second.username != row.username) {
      // Names are unique: the messages shown from the old name are this
      // address's. A name that was or becomes "" could be another's.
      if (was->second.username.empty() || row.username.empty() ||
          c.renames.size() >= max_renames) {
        c.reset = true;
        return c;
      }
      c.renames.emplace_back(was->second.username, row.username);
      explained = true;
    }
    if (was->second.timezone != row.timezone) {
      c.zoned.insert(ip);
      explained = true;
    }
  }
  // Renames apply one after another: a new name that another rename gives
  // up would be taken for that one's.
  for (const auto& rename : c.renames) {
    for (const auto& other : c.renames) {
      if (rename.second == other.first) c.reset = true;
    }
  }
  if (!explained) c.reset = true;
  return c;
}

}  // namespace parley
