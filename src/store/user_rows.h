// UserRows: every address's user row as one read transaction found them.
#ifndef PARLEY_STORE_USER_ROWS_H_
#define PARLEY_STORE_USER_ROWS_H_

#include <string>
#include <unordered_map>

#include "store/store_state.h"

namespace parley {

// For each address held as text in `users`, the name and zone name of its
// row of lowest id, "" for NULL: what UserNameGet and UserGetTimezone yield
// for that address in the same transaction. An address held otherwise (a
// blob) equals no text and is left out. Immutable once made; shared by
// pointer between threads.
struct UserRows {
  struct Row {
    std::string username;
    std::string timezone;
  };

  StoreState state;  // the state of the transaction that read them
  std::unordered_map<std::string, Row> rows;

  // The name UserNameGet yields for `ip` ("" when it has no row).
  const std::string& NameOf(const std::string& ip) const {
    static const std::string kNone;
    const auto it = rows.find(ip);
    return it == rows.end() ? kNone : it->second.username;
  }
  // The zone name UserGetTimezone yields for `ip` ("" when it has no row).
  const std::string& ZoneOf(const std::string& ip) const {
    static const std::string kNone;
    const auto it = rows.find(ip);
    return it == rows.end() ? kNone : it->second.timezone;
  }
};

}  // namespace parley

#endif  // PARLEY_STORE_USER_ROWS_H_
