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
  // The write's wait for the store's lock starts here: waiting for mu while
  // another request's write waits for it is part of it.
  const auto deadline = Store::WriteDeadline();
  bool stored = false;
  {
    MutexLock lock(&mu);
    bool registered = false;
    const bool committed = Database->RunAtomically([&](StoreSection& s) {
      registered = s.UserExists(ip);
      if (registered) stored = s.UserTimezoneSet(ip, *zone, deadline);
    });
    if (!registered) {
      writeErrorReply(w, 401, "User not registered");
      return;
    }
    stored = stored && committed;
  }
  feed_->Wrote();
  if (!stored) {
    writeErrorReply(w, 500, "Database error");
    return;
  }
  writeJSONReply(w, {{"status", std::string_view("success")}});
}

}  // namespace parley
