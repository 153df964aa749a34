// The message endpoints: the message page (chat/message_pages.h), posting,
// deleting and counting messages.
#include <cstdint>
#include <optional>
#include <string>

#include "chat/server.h"
#include "http/reply.h"
#include "store/message_id.h"

namespace parley {

void Server::handleMessages(ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    serveMessagePage(w, r);
  } else if (r.method == "PUT") {
    postMessage(w, r);
  } else if (r.method == "DELETE") {
    deleteMessage(w, r);
  } else {
    writeErrorReply(w, 405, "Method not allowed");
  }
}

void Server::serveMessagePage(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/html");
  w.WriteBody(message_pages_.PageFor(clientIP(r)));
}

void Server::postMessage(ResponseWriter& w, Request& r) {
  std::string ip;
  // On false nothing more is written here, so the reply to a refused request is left to
  // acceptJSON.
  if (!acceptJSON(w, r, "PUT", &ip)) return;
  std::optional<std::string> from;
  // Time spent waiting for mu while another request's write waits for the
  // file's lock counts against this post's own wait for it.
  const auto asked = Store::Clock::now();
  {
    // mu covers only the name lookup. It is released before the body is read and the message
    // stored, so a slow sender does not hold it meanwhile.
    MutexLock lock(&mu);
    from = Database->UserNameGet(ip);
  }
  // Taken once the block has released mu, so it spans both the wait for the lock and the lookup.
  // WriteDeadline gets it below.
  const auto waited = Store::Clock::now() - asked;
  // Unregistered senders are refused before their body is read.
  if (!from.has_value()) {
    writeErrorReply(w, 401, "IP " + ip + " not registered with username");
    return;
  }
  std::optional<std::string> content = decodeJSONBody(r, "message");
  if (!content) {
    writeErrorReply(w, 400, "Invalid JSON");
    return;
  }
  const std::int64_t max = Config.Options.MessageMaxLength;
  // Zero or a negative max means no limit, and testing that first keeps a negative max out of the
  // unsigned cast. The size is in bytes: with max 10, ten bytes pass and eleven get the 413.
  if (max > 0 && content->size() > static_cast<std::uint64_t>(max)) {
    writeErrorReply(w, 413, "Message too long (" +
                                std::to_string(content->size()) + " out of " +
                                std::to_string(max) + " bytes maximum)");
    return;
  }
  const bool added =
      Database->MessageAdd(ip, *content, Store::WriteDeadline(waited));
  // Runs before the result is looked at, so the feed is told after a failed add too.
  feed_->Wrote();
  if (!added) {
    writeErrorReply(w, 500, "Database error");
    return;
  }
  writeJSONReply(w, {{"from", std::string_view(*from)},
                     {"status", std::string_view("Message received")}});
}

void Server::deleteMessage(ResponseWriter& w, Request& r) {
  std::string ip;
  if (!acceptJSON(w, r, "DELETE", &ip)) return;
  std::optional<std::string> id = decodeJSONBody(r, "messageId");
  if (!id) {
    writeErrorReply(w, 400, "Invalid JSON");
    return;
  }
  // Deleting and Deleted bracket the store call. Keep early returns out from between them, or the
  // feed would see a start with no end.
  feed_->Deleting();
  Store::DeleteResult result = Database->MessageDeleteIfOwner(*id, ip);
  // When no row went, the feed still gets its closing call, with nullopt in place of an id.
  feed_->Deleted(result.deleted > 0 ? MessageIdOfText(*id) : std::nullopt);
  if (!result.status.ok()) {
    writeErrorReply(w, 404, "Unauthorized");
    return;
  }
  if (result.deleted == 0) {
    writeErrorReply(w, 404, "Message not found");
    return;
  }
  writeJSONReply(w, {{"status", std::string_view("Message deleted")}});
}

void Server::handleMessagesLength(ResponseWriter& w, Request& r) {
  // The count does not depend on who asks, so no address is requested.
  if (!acceptJSON(w, r, "GET", nullptr)) return;
  w.WriteBody(message_pages_.LengthReply(Database->MessagesCount()));
}

}  // namespace parley
