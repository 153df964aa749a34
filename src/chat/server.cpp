/*
 * Builds the server and takes it through its run. The constructor makes the store that the
 * configuration asks for and hands it to the presence, the message pages and the event feed. Run
 * prepares that store, gives the handler from Routes to the listener and blocks until serving
 * ends, then closes the store.
 */
#include "chat/server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "chat/readiness.h"
#include "http/client_identity.h"
#include "http/gzip.h"
#include "http/listener.h"
#include "http/reply.h"
#include "http/router.h"
#include "store/conninfo.h"
#include "store/database.h"
#include "store/pg_database.h"
#include "store/timing.h"
#include "util/output.h"
#include "util/service_notify.h"

namespace parley {

namespace {

std::unique_ptr<Store> newStore(const parley::Config& config) {
  // A wait outside 1..kMaxLockWaitMs is not clamped but replaced by the default: 0 or -5 gives
  // kLockWait.
  const std::int64_t wait = config.Options.LockWaitMilliseconds;
  SetLockWait(wait >= 1 && wait <= kMaxLockWaitMs
                  ? std::chrono::milliseconds(wait)
                  : kLockWait);
  const Config::PathsSection& paths = config.Paths;
  if (!paths.DatabaseUrl.empty()) {
    PrintLine("PostgreSQL: " + MaskedConninfo(paths.DatabaseUrl));
    return std::make_unique<PgDatabase>(paths.DatabaseUrl);
  }
  return std::make_unique<parley::Database>(paths.DatabasePath);
}

// The listener's guards, from the configuration.
ListenOptions listenOptionsOf(const Config::ServerSection& s) {
  ListenOptions options;
  // Negative counts become 0 before the cast; -1 as a size_t would be the largest value there is.
  options.max_connections_per_address = static_cast<std::size_t>(
      std::max<std::int64_t>(s.MaxConnectionsPerAddress, 0));
  options.uncapped_addresses = s.TrustedProxies;
  // A day is as long as a time-out here needs to be.
  constexpr std::int64_t kDay = 86400;
  // Clamped at both ends: -5 becomes 0 and 100000 becomes 86400.
  options.head_timeout = std::chrono::seconds(
      std::clamp<std::int64_t>(s.HeadTimeoutSeconds, 0, kDay));
  options.stop_grace = std::chrono::seconds(
      std::clamp<std::int64_t>(s.ShutdownGraceSeconds, 0, kDay));
  options.listening = [] { NotifyServiceManager("READY=1"); };
  return options;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// Database stands before Config there, so newStore reads `config` before it is moved from, and
// both exist when presence_ and message_pages_ borrow them. Swapping those declarations would
// build the store from a moved-from configuration.
Server::Server(parley::Config config)
    : Database(newStore(config)),
      Config(std::move(config)),
      presence_(&mu, &Connected, Database.get(),
                Database->NewSharedPresence()),
      message_pages_(Database.get(), &page_files_, &zones_,
                     &Config.Paths.MessagesHtmlPath) {
  TEST_SetFeedOptions(EventFeed::Options());
}

void Server::TEST_SetFeedOptions(const EventFeed::Options& options) {
  // Destroys the old feed before the new one is built; the assignment alone would have both alive
  // for a moment. In the constructor's call there is none yet, and this does nothing.
  feed_.reset();
  feed_ = std::make_unique<EventFeed>(
      Database.get(), &zones_,
      [this](const std::vector<std::string>& ips) { keepPresent(ips); },
      [this](const std::string& ip) {
        // Cleans up first, so that the names listed leave out clients past the presence window.
        cleanupActivity();
        return presence_.ListFor(ip)->names;
      },
      options,
      Config.Paths.DatabaseUrl.empty()
          ? nullptr
          : std::make_unique<PgListener>(Config.Paths.DatabaseUrl));
}

void Server::TEST_SetCaching(bool on) {
  const MessagePageCache::Options pages;
  message_pages_.SetOptions(
      on ? pages : MessagePageCache::Options{pages.max_bytes, 0});
  presence_.SetCapacity(on ? 1 : 0);
  page_bodies_.SetCapacity(on ? SharedBodies::kCapacity : 0);
  Database->SetKeptRowBytes(on ? UserRowCache::kMaxBytes : 0);
}

std::unique_ptr<Server> NewServer(parley::Config config) {
  return std::make_unique<Server>(std::move(config));
}

// The handler returned shares ownership of the router, so the table lives as long as a copy of the
// handler does. The server itself is captured as a plain `this` and must outlive them.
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
  router->Handle("/ready", ReadyHandler(Database.get()));
  router->Handle("/username/limits", bind(&Server::handleUsernameLimits));
  router->Handle("/events", bind(&Server::handleEvents));
  router->Handle("/history", bind(&Server::handleHistory));
  Handler routes = GzipMiddleware(
      [router](ResponseWriter& w, Request& r) { router->Serve(w, r); });
  // The metrics wrapper goes outermost, around the compression, and is left out when no metrics
  // listener would report its counts.
  if (Config.Server.MetricsAddress.empty()) return routes;
  return metrics_.Wrap(std::move(routes));
}

void Server::CreateTables() {
  Database->DbCreateTableMessages();
  Database->DbCreateTableUsers();
  presence_.CreateTable();
}

// The order matters: the claim comes before this process writes to the store, and the tables must
// exist before old messages are deleted from them. The metrics listener starts before
// ListenAndServe, which blocks here. An empty error means a requested stop; both outcomes reach
// Stop, but a refused claim returns without it.
void Server::Run(const ListenerStop* stop) {
  // Another server has the SQLite file: this one does not start.
  if (!Database->Claim()) return;
  CreateTables();
  Database->DeleteOldMessages(Config.Options.MessageMaxAge);
  Handler handler = Routes();
  const std::string port = std::to_string(Config.Server.Port);
  PrintLine("Server starting on " + Config.Server.IpAddress + ":" + port);
  startMetricsListener();
  std::string error =
      ListenAndServe(Config.Server.IpAddress + ":" + port, std::move(handler),
                     listenOptionsOf(Config.Server), stop);
  if (error.empty()) {
    PrintLine("Server stopped");
  } else {
    PrintLine(Level::kError, "Server error: " + error);
  }
  Stop();
}

void Server::Stop() { Database->Close(); }

std::string Server::clientIP(const Request& r) const {
  return getClientIP(r, Config.Server.TrustedProxies);
}

// On false the 405 is already written, so the caller must return without replying again, as
// handleTimezone does.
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
