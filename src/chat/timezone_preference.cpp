// The time zone preference endpoint: a registered client sets the zone in
// which its message list shows times.
#include <string>

#include "chat/server.h"
#include "http/reply.h"

namespace parley {

void Server::handleTimezone(ResponseWriter& w, Request& r) {
  std::string ip;
  if (!acceptJSON(w, r, "POST", &ip)) return;
  // The zone name is stored as received: an unknown name shows times in
  // UTC.
  std::optional<std::string> zone = decodeJSONBody(r, "timezone");
  if (!zone) {
    writeErrorReply(w, 400, "Invalid JSON");
    return;
  }
  // The write's wait for the file's lock starts here: waiting for mu while
  // another request's write waits for it is part of it.
  const auto deadline = parley::Database::WriteDeadline();
  bool stored;
  {
    MutexLock lock(&mu);
    if (!Database->UserExists(ip)) {
      writeErrorReply(w, 401, "User not registered");
      return;
    }
    stored = Database->UserTimezoneSet(ip, *zone, deadline);
  }
  if (!stored) {
    writeErrorReply(w, 500, "Database error");
    return;
  }
  writeJSONReply(w, {{"status", std::string_view("success")}});
}

}  // namespace parley
