// The presence endpoints: /ping records a sighting, /users lists the
// present (chat/presence.h).
#include <string>

#include "chat/server.h"

namespace parley {

void Server::updateActivity(std::string_view ip) { presence_.Record(ip); }

void Server::cleanupActivity() { presence_.Expire(); }

void Server::handlePing(ResponseWriter& w, Request& r) {
  std::string ip = clientIP(r);
  updateActivity(ip);
  cleanupActivity();
  w.WriteHeader(200);
}

void Server::handleUsers(ResponseWriter& w, Request& r) {
  std::string ip;
  if (!acceptJSON(w, r, "GET", &ip)) return;
  updateActivity(ip);
  cleanupActivity();
  w.WriteBody(presence_.ListFor(ip)->reply);
}

}  // namespace parley
