#include "chat/server.h"

#include <string>

#include "http/client_identity.h"
#include "http/gzip.h"
#include "http/listener.h"
#include "http/reply.h"
#include "http/router.h"
#include "store/conninfo.h"
#include "store/database.h"
#include "store/pg_database.h"
#include "util/output.h"

namespace parley {

namespace {

std::unique_ptr<Store> newStore(const Config::PathsSection& paths) {
  if (!paths.DatabaseUrl.empty()) {
    PrintLine("PostgreSQL: " + MaskedConninfo(paths.DatabaseUrl));
    return std::make_unique<PgDatabase>(paths.DatabaseUrl);
  }
  return std::make_unique<parley::Database>(paths.DatabasePath);
}

// The shared presence on the PostgreSQL store's pool; null for SQLite.
std::unique_ptr<PgPresence> newSharedPresence(Store* store,
                                              const Config::PathsSection& paths) {
  if (paths.DatabaseUrl.empty()) return nullptr;
  return std::make_unique<PgPresence>(&static_cast<PgDatabase*>(store)->Pool());
}

}  // namespace

Server::Server(parley::Config config)
    : Database(newStore(config.Paths)),
      Config(std::move(config)),
      shared_presence_(newSharedPresence(Database.get(), Config.Paths)) {
  TEST_SetFeedOptions(EventFeed::Options());
}

void Server::TEST_SetFeedOptions(const EventFeed::Options& options) {
  feed_.reset();
  feed_ = std::make_unique<EventFeed>(
      Database.get(), &zones_,
      [this](const std::vector<std::string>& ips) { keepPresent(ips); },
      options,
      Config.Paths.DatabaseUrl.empty()
          ? nullptr
          : std::make_unique<PgListener>(Config.Paths.DatabaseUrl));
}

std::unique_ptr<Server> NewServer(parley::Config config) {
  return std::make_unique<Server>(std::move(config));
}

Handler Server::Routes() {
  auto router = std::make_shared<Router>();
  auto bind = [this](void (Server::*handler)(ResponseWriter&, Request&)) {
    return [this, handler](ResponseWriter& w, Request& r) {
      (this->*handler)(w, r);
    };
  };
  router->Handle("/ping", bind(&Server::handlePing));
  router->Handle("/username", bind(&Server::handleUsername));
  router->Handle("/messages", bind(&Server::handleMessages));
  router->Handle("/messages/length", bind(&Server::handleMessagesLength));
  router->Handle("/username/status", bind(&Server::handleUsernameStatus));
  router->Handle("/users", bind(&Server::handleUsers));
  router->Handle("/", bind(&Server::handleRoot));
  router->Handle("/root.js", bind(&Server::handleJs));
  router->Handle("/root.css", bind(&Server::handleCss));
  router->Handle("/timezone", bind(&Server::handleTimezone));
  router->Handle("/events", bind(&Server::handleEvents));
  router->Handle("/history", bind(&Server::handleHistory));
  return GzipMiddleware(
      [router](ResponseWriter& w, Request& r) { router->Serve(w, r); });
}

void Server::CreateTables() {
  Database->DbCreateTableMessages();
  Database->DbCreateTableUsers();
  if (shared_presence_) shared_presence_->CreateTable();
}

void Server::Run() {
  CreateTables();
  Database->DeleteOldMessages(Config.Options.MessageMaxAge);
  Handler handler = Routes();
  const std::string port = std::to_string(Config.Server.Port);
  PrintLine("Server starting on " + Config.Server.IpAddress + ":" + port);
  std::string error =
      ListenAndServe(Config.Server.IpAddress + ":" + port, std::move(handler));
  PrintLine("Server error: " + error);
  Stop();
}

void Server::Stop() { Database->Close(); }

std::string Server::clientIP(const Request& r) const {
  return getClientIP(r, Config.Server.TrustedProxies);
}

bool Server::acceptJSON(ResponseWriter& w, const Request& r,
                        std::string_view method, std::string* ip) const {
  if (r.method != method) {
    writeErrorReply(w, 405, "Method not allowed");
    return false;
  }
  w.Header().Set("Content-Type", "application/json");
  if (ip != nullptr) *ip = clientIP(r);
  return true;
}

}  // namespace parley
