/*
 * Writes the status line and header block of a reply, and formats the current time as an HTTP
 * date. The head has a fixed order: status line, Date, the caller's fields grouped by name, then
 * Connection and the length fields, and a blank line. The caller's own Content-Length and
 * Connection lines are not copied; the arguments decide those fields.
 */
#include "http/reply_head.h"

// Beast's string header wants the stream declarations before it.
#include <ostream>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <vector>

#include "util/ascii.h"

namespace parley {

namespace beast = boost::beast;

namespace {

void appendField(std::string* out, std::string_view name,
                 std::string_view value) {
  out->append(name);
  out->append(": ");
  out->append(value);
  out->append("\r\n");
}

void appendNumber(std::string* out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and `ec`
  // needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, end);
}

// A Transfer-Encoding list without its last coding when that is "chunked",
// the codings joined by ", "; "" when nothing remains.
std::string withoutFinalChunked(std::string_view value) {
  beast::http::token_list codings{value};
  std::string out;
  // Looking one coding ahead shows which is last: "gzip, chunked" gives "gzip", while "chunked,
  // gzip" stays whole.
  for (auto it = codings.begin(); it != codings.end();) {
    auto next = std::next(it);
    if (next == codings.end() && beast::iequals(*it, "chunked")) break;
    if (it != codings.begin()) out.append(", ");
    out.append(*it);
    it = next;
  }
  return out;
}

}  // namespace

void AppendReplyHead(std::string* out, int version, int status,
                     std::string_view date, const HeaderFields& fields,
                     bool keep_alive,
                     std::optional<std::size_t> content_length) {
  out->append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  // Always three digits: 404 gives 4, 0 and 4. A status above 999 would not fit this form.
  out->push_back(static_cast<char>('0' + status / 100));
  out->push_back(static_cast<char>('0' + status / 10 % 10));
  out->push_back(static_cast<char>('0' + status % 10));
  out->push_back(' ');
  out->append(
      beast::http::obsolete_reason(static_cast<beast::http::status>(status)));
  out->append("\r\n");

  const std::vector<HeaderFields::Field>& list = fields.fields();
  auto placedHere = [&](std::size_t i) {
    const std::string& name = list[i].first;
    if (EqualFoldAscii(name, "Content-Length") ||
        EqualFoldAscii(name, "Connection")) {
      return false;
    }
    // With a known length, Transfer-Encoding waits for the end of the head, where a final
    // "chunked" is removed; otherwise it is copied like other fields.
    return !(content_length && EqualFoldAscii(name, "Transfer-Encoding"));
  };
  // Writes the line at `first` and each later line of its name, so `first` must be the name's
  // first occurrence or earlier lines are missed.
  auto appendGroup = [&](std::size_t first) {
    for (std::size_t j = first; j < list.size(); ++j) {
      if (EqualFoldAscii(list[j].first, list[first].first)) {
        appendField(out, list[j].first, TrimBlanks(list[j].second));
      }
    }
  };
  appendField(out, "Date", date);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (EqualFoldAscii(list[i].first, "Date")) {
      appendGroup(i);
      break;
    }
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!placedHere(i) || EqualFoldAscii(list[i].first, "Date")) continue;
    // An earlier line of the same name means that its group is already written: X, Y, X goes out
    // as X, X, Y.
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) {
      seen = EqualFoldAscii(list[j].first, list[i].first);
    }
    if (!seen) appendGroup(i);
  }

  // HTTP/1.1 keeps connections open by default and HTTP/1.0 closes them, so only a departure from
  // the default is announced.
  if (version >= 11 && !keep_alive) appendField(out, "Connection", "close");
  if (version < 11 && keep_alive) {
    appendField(out, "Connection", "keep-alive");
  }
  if (content_length) {
    out->append("Content-Length: ");
    appendNumber(out, *content_length);
    out->append("\r\n");
    for (const auto& [name, value] : list) {
      if (!EqualFoldAscii(name, "Transfer-Encoding")) continue;
      std::string codings = withoutFinalChunked(TrimBlanks(value));
      if (!codings.empty()) appendField(out, "Transfer-Encoding", codings);
      break;
    }
  }
  out->append("\r\n");
}

const std::string& HttpDate() {
  // Each thread has its own cache, so no lock is needed. The returned reference stays valid for
  // the thread's life, but its text changes when a later call sees a new second.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  // Testing for inequality also renews the text when the clock is set back; the empty test forces
  // the first formatting.
  if (now != last || text.empty()) {
    last = now;
    std::tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

}  // namespace parley
