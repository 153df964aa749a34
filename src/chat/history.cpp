// The "/history" endpoint: a window of the message listing as JSON, with
// the number of the change it was read after.
#include <charconv>
#include <cstdint>
#include <string>

#include "chat/events.h"
#include "chat/server.h"
#include "http/reply.h"
#include "json/writer.h"
#include "zones/timestamp.h"
#include "zones/zone_lookup.h"

namespace parley {

namespace {

// A positive decimal number (digits only) within int64, or nullopt.
std::optional<std::int64_t> positive(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text[0] == '-' || text[0] == '+' || ec != std::errc() ||
      end != text.data() + text.size() || value <= 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

void Server::handleHistory(ResponseWriter& w, Request& r) {
  std::string ip;
  if (!acceptJSON(w, r, "GET", &ip)) return;
  Store::WindowQuery query;
  query.limit = kHistoryDefault;
  if (const auto before = QueryValue(r.query, "before")) {
    const std::optional<std::int64_t> id = positive(*before);
    if (!id) {
      writeErrorReply(w, 400, "Invalid before");
      return;
    }
    query.below = *id;
  }
  if (const auto limit = QueryValue(r.query, "limit")) {
    const std::optional<std::int64_t> n = positive(*limit);
    if (!n) {
      writeErrorReply(w, 400, "Invalid limit");
      return;
    }
    query.limit = std::min(*n, kHistoryMax);
  }
  // Every change numbered up to seq was committed before the window's read
  // began: a client that applies the events after seq misses nothing.
  const std::uint64_t seq = feed_->CatchUp();
  std::string body = "{\"seq\":" + std::to_string(seq) + ",\"messages\":[";
  Zone zone;
  bool first = true;
  const bool read = Database->MessagesWindowGet(
      ip, query,
      [&](const Store::WindowHead& head) {
        zone = TimezoneToLocation(head.zone, zones_);
        return true;
      },
      [&](const Message& m) {
        body += first ? "{\"id\":" : ",{\"id\":";
        first = false;
        json::AppendString(&body, m.Id);
        body += ",\"sender\":";
        json::AppendString(&body, m.SenderUsername);
        body += ",\"time\":";
        json::AppendString(&body,
                           TimeStringToTimeInLocation(m.Timestamp, zone));
        body += ",\"content\":";
        json::AppendString(&body, m.Content);
        body += "}";
      });
  if (!read) {
    writeErrorReply(w, 500, "Database error");
    return;
  }
  body += "]}\n";
  w.Write(body);
}

}  // namespace parley
