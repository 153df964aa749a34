#include "http/listener.h"

#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "config.h"
#include "http/connection.h"

namespace parley {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

void appendField(std::string* out, std::string_view name,
                 std::string_view value) {
  out->append(name);
  out->append(": ");
  out->append(value);
  out->append("\r\n");
}

void appendNumber(std::string* out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, end);
}

// A Transfer-Encoding list without its last coding when that is "chunked",
// the codings joined by ", "; "" when nothing remains.
std::string withoutFinalChunked(std::string_view value) {
  beast::http::token_list codings{value};
  std::string out;
  for (auto it = codings.begin(); it != codings.end();) {
    auto next = std::next(it);
    if (next == codings.end() && beast::iequals(*it, "chunked")) break;
    if (it != codings.begin()) out.append(", ");
    out.append(*it);
    it = next;
  }
  return out;
}

struct ConnectionStart {
  tcp::socket socket;
  const Handler* handler;
};

void* connectionThread(void* arg) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  ServeConnection(std::move(start->socket), *start->handler);
  return nullptr;
}

// Starts a detached thread with a small stack for one connection. Returns
// false, leaving the socket with `start`, when no thread can be made.
bool startConnectionThread(std::unique_ptr<ConnectionStart>& start) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kConnectionStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, connectionThread, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  start.release();  // the thread owns it now
  return true;
}

std::string errorText(const beast::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) {
    return SystemErrorText(ec.value());
  }
  return ec.message();
}

// The endpoint to listen on for a host and port text, or an error text.
std::optional<tcp::endpoint> resolveListenAddress(asio::io_context& io,
                                                  const std::string& address,
                                                  std::string* error) {
  std::string host, port_text;
  if (!SplitHostPort(address, &host, &port_text)) {
    std::size_t colons = 0;
    for (char c : address) colons += c == ':';
    *error = "listen tcp: address " + address +
             (colons > 1 ? ": too many colons in address"
                         : ": missing port in address");
    return std::nullopt;
  }
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(),
                                   port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() ||
      end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    *error = "listen tcp: address " + address + ": invalid port";
    return std::nullopt;
  }
  if (host.empty()) {
    return tcp::endpoint(asio::ip::address_v6::any(),
                         static_cast<unsigned short>(port));
  }
  beast::error_code aec;
  asio::ip::address addr = asio::ip::make_address(host, aec);
  if (!aec) return tcp::endpoint(addr, static_cast<unsigned short>(port));
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port_text, aec);
  if (aec || results.empty()) {
    *error = "listen tcp: lookup " + host + ": " +
             (aec ? errorText(aec) : std::string("no such host"));
    return std::nullopt;
  }
  // Prefer an IPv4 address, as most hosts' names resolve to one first.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

}  // namespace

void AppendReplyHead(std::string* out, int version, int status,
                     std::string_view date, const HeaderFields& fields,
                     bool keep_alive,
                     std::optional<std::size_t> content_length) {
  out->append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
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
    return !(content_length && EqualFoldAscii(name, "Transfer-Encoding"));
  };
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
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) {
      seen = EqualFoldAscii(list[j].first, list[i].first);
    }
    if (!seen) appendGroup(i);
  }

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

bool SplitHostPort(std::string_view hostport, std::string* host,
                   std::string* port) {
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 >= hostport.size() || hostport[close + 1] != ':') {
      return false;
    }
    std::string_view h = hostport.substr(1, close - 1);
    std::string_view p = hostport.substr(close + 2);
    if (p.find_first_of("[]") != std::string_view::npos) return false;
    *host = std::string(h);
    *port = std::string(p);
    return true;
  }
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  if (h.find(':') != std::string_view::npos) return false;
  if (hostport.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(hostport.substr(colon + 1));
  return true;
}

std::string ListenAndServe(std::string_view address_view, Handler handler) {
  const std::string address(address_view);
  asio::io_context io;
  std::string error;
  std::optional<tcp::endpoint> endpoint =
      resolveListenAddress(io, address, &error);
  if (!endpoint) return error;

  tcp::acceptor acceptor(io);
  beast::error_code ec;
  const std::string where = "listen tcp " + address + ": ";
  acceptor.open(endpoint->protocol(), ec);
  if (ec && endpoint->address().is_v6() &&
      endpoint->address().to_v6().is_unspecified()) {
    // No IPv6 on this machine: all IPv4 addresses will do.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint->port());
    acceptor.open(endpoint->protocol(), ec);
  }
  if (ec) return where + "socket: " + errorText(ec);
  if (endpoint->address().is_v6() &&
      endpoint->address().to_v6().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(*endpoint, ec);
  if (ec) return where + "bind: " + errorText(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return where + "listen: " + errorText(ec);

  const Handler* shared = new Handler(std::move(handler));  // lives forever
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      // Running out of descriptors or memory is passing: keep accepting.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_memory ||
          ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted ||
          ec == asio::error::interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return "accept tcp " + address + ": " + errorText(ec);
    }
    socket.set_option(tcp::no_delay(true), ec);
    try {
      auto start = std::make_unique<ConnectionStart>(
          ConnectionStart{std::move(socket), shared});
      if (!startConnectionThread(start)) {
        start->socket.close(ec);  // no thread for it: drop the connection
      }
    } catch (const std::bad_alloc&) {
      // No memory for the connection: it is dropped with `socket`.
    }
  }
}

}  // namespace parley
