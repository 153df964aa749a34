// Presence: which client addresses polled in the last ten seconds, and the
// two endpoints that record and list it.
#include <chrono>
#include <string>
#include <vector>

#include "chat/server.h"
#include "http/reply.h"

namespace parley {

namespace {

// An entry older than this is removed; one exactly this old stays.
constexpr std::chrono::seconds kPresenceTimeout{10};

}  // namespace

void Server::updateActivity(std::string_view ip) {
  MutexLock lock(&mu);
  Clock::time_point now = now_();
  auto it = Connected.find(std::string(ip));
  if (it != Connected.end()) {
    it->second = now;
  } else {
    Connected.emplace(std::string(ip), now);
  }
}

void Server::cleanupActivity() {
  MutexLock lock(&mu);
  for (auto it = Connected.begin(); it != Connected.end();) {
    if (now_() - it->second > kPresenceTimeout) {
      it = Connected.erase(it);
    } else {
      ++it;
    }
  }
}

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
  std::vector<std::string> users;
  {
    MutexLock lock(&mu);
    std::vector<std::string> present;
    present.reserve(Connected.size());
    for (const auto& entry : Connected) present.push_back(entry.first);
    users = Database->UserNamesGet(present);
  }
  writeJSONReply(w, {{"users", &users}});
}

}  // namespace parley
