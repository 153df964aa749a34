// The user name endpoints: registering or changing the name of a client
// address, asking whether it has one, and the longest name accepted.
#include <optional>
#include <string>

#include "chat/server.h"
#include "http/reply.h"

namespace parley {

namespace {

// Plain ASCII ranges, independent of the locale. The bytes of a multi-byte UTF-8 character fall
// outside them whether char is signed or not, so "é" is refused.
bool isNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_';
}

bool hasOnlyNameCharacters(std::string_view name) {
  for (char c : name) {
    if (!isNameCharacter(c)) return false;
  }
  return true;
}

}  // namespace

void Server::handleUsername(ResponseWriter& w, Request& r) {
  std::string ip;
  if (!acceptJSON(w, r, "PUT", &ip)) return;
  std::optional<std::string> name = decodeJSONBody(r, "username");
  if (!name) {
    writeErrorReply(w, 400, "Invalid JSON");
    return;
  }
  // The write's wait for the store's lock starts here: waiting for mu while
  // another request's write waits for it is part of it.
  const auto deadline = Store::WriteDeadline();
  bool stored = false;
  {
    MutexLock lock(&mu);
    const std::int64_t max = Config.Options.NameMaxLength;
    const auto length = static_cast<std::int64_t>(name->size());
    // The limit counts bytes and is itself allowed: with a maximum of 20, 20 bytes pass and 21 get
    // 413. It is tested before the characters, so an overlong name gets 413 whatever it contains.
    if (length > max) {
      writeErrorReply(w, 413, "Username too long (" + std::to_string(length) +
                                  " out of " + std::to_string(max) +
                                  " characters maximum)");
      return;
    }
    if (!hasOnlyNameCharacters(*name)) {
      writeErrorReply(w, 400,
                      "Username must only contain alphanumeric characters "
                      "and/or underscores");
      return;
    }
    bool taken = false;
    // The lookup and the write that depends on it share one section, so that no other write can
    // take the name in between. An address that already has a user is renamed instead of added.
    const bool committed = Database->RunAtomically([&](StoreSection& s) {
      taken = s.UserNameExists(*name);
      if (taken) return;
      stored = s.UserExists(ip) ? s.UserNameChange(ip, *name, deadline)
                                : s.UserAdd(ip, *name, deadline);
    });
    if (taken) {
      writeErrorReply(w, 409, "Username already exists");
      return;
    }
    // A write that reported success still counts as failed when its section did not commit.
    stored = stored && committed;
  }
  // Called once mu is released, and after a failed write too; the refusals above return before it.
  feed_->Wrote();
  if (!stored) {
    writeErrorReply(w, 500, "Database error");
    return;
  }
  writeJSONReply(w, {{"status", std::string_view("Username registered")}});
}

void Server::handleUsernameStatus(ResponseWriter& w, Request& r) {
  std::string ip;
  if (!acceptJSON(w, r, "GET", &ip)) return;
  std::optional<std::string> username;
  {
    MutexLock lock(&mu);
    username = Database->UserNameGet(ip);
  }
  // The string that value_or makes lives until this statement ends, so the view into it holds for
  // the call.
  writeJSONReply(w, {{"hasUsername", username.has_value()},
                     {"username", std::string_view(username.value_or(""))}});
}

void Server::handleUsernameLimits(ResponseWriter& w, Request& r) {
  if (!acceptJSON(w, r, "GET", nullptr)) return;
  writeJSONReply(w, {{"nameMaxLength", Config.Options.NameMaxLength}});
}

}  // namespace parley
