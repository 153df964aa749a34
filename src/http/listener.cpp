#include "http/listener.h"

#include <pthread.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "config.h"
#include "http/router.h"

namespace parley {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Collects what a handler sends: the status and the fields as they were at
// the moment the status was sent, and the body. Shared bytes that make up
// the whole body are kept by pointer; any other write copies.
class ConnectionResponseWriter : public ResponseWriter {
 public:
  HeaderFields& Header() override { return committed_ ? scratch_ : fields_; }

  void WriteHeader(int status) override {
    if (committed_) return;
    committed_ = true;
    status_ = status;
  }

  bool Write(std::string_view bytes) override {
    if (!committed_) WriteHeader(200);
    if (bytes.empty()) return true;
    unshare();
    body_.append(bytes);
    return true;
  }

  bool WriteShared(std::shared_ptr<const std::string> bytes) override {
    if (!committed_) WriteHeader(200);
    if (!bytes || bytes->empty()) return true;
    if (!shared_ && body_.empty()) {
      shared_ = std::move(bytes);
      return true;
    }
    unshare();
    body_.append(*bytes);
    return true;
  }

  // Sends status 200 if nothing was sent yet.
  void Finish() {
    if (!committed_) WriteHeader(200);
  }

  int status() const { return status_; }
  const HeaderFields& fields() const { return fields_; }
  // Valid while the writer lives and is not written to.
  std::string_view body() const {
    return shared_ ? std::string_view(*shared_) : std::string_view(body_);
  }

 private:
  // Makes kept shared bytes the start of the body's own copy.
  void unshare() {
    if (!shared_) return;
    body_.assign(*shared_);
    shared_.reset();
  }

  bool committed_ = false;
  int status_ = 200;
  HeaderFields fields_;
  HeaderFields scratch_;  // takes changes made after the status was sent
  std::shared_ptr<const std::string> shared_;  // the whole body, when set
  std::string body_;  // the body, when shared_ is not set
};

using RequestParser = beast::http::request_parser<beast::http::buffer_body>;

// The body of the request being served, read from the socket on demand.
class SocketBodyReader : public BodyReader {
 public:
  SocketBodyReader(tcp::socket& socket, beast::flat_buffer& buffer,
                   RequestParser& parser, bool expect_continue)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        expect_continue_(expect_continue) {}

  std::size_t Read(char* buf, std::size_t n) override {
    touched_ = true;
    if (n == 0 || failed_ || parser_.is_done()) return 0;
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ec;
      asio::write(socket_, asio::buffer(kContinue, sizeof kContinue - 1), ec);
      if (ec) {
        failed_ = true;
        return 0;
      }
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = n;
      beast::error_code ec;
      beast::http::read(socket_, buffer_, parser_, ec);
      std::size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec && ec != beast::http::error::need_buffer) {
        failed_ = true;
        return got;
      }
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  // Reads and discards the rest of the body. Returns false when it could
  // not be read to its end.
  bool Drain() {
    char scratch[8192];
    while (!failed_ && !parser_.is_done()) Read(scratch, sizeof scratch);
    return !failed_;
  }

  bool touched() const { return touched_; }
  bool failed() const { return failed_; }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expect_continue_;
  bool touched_ = false;
  bool failed_ = false;
};

// "host:port" of an endpoint, with IPv6 hosts in brackets and IPv4-mapped
// IPv6 addresses written in IPv4 form.
std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

// The Date field value for now, remade once a second per thread.
const std::string& httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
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

// Sends a short plain-text reply and asks to close. A reply to HEAD
// (`head_only`) carries the header fields alone.
void writeSimpleReply(tcp::socket& socket, beast::http::status status,
                      std::string_view text, bool head_only = false) {
  beast::http::response<beast::http::string_body> res{status, 11};
  res.set(beast::http::field::content_type, "text/plain; charset=utf-8");
  res.set(beast::http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  beast::error_code ec;
  if (head_only) {
    beast::http::response_serializer<beast::http::string_body> sr{res};
    beast::http::write_header(socket, sr, ec);
  } else {
    beast::http::write(socket, res, ec);
  }
}

// Serves the requests of one connection, one after another, until the
// client closes it, a read or write fails, or keep-alive ends.
void serveConnection(tcp::socket socket, const Handler& handler) {
  beast::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  const std::string peer_text = endpointText(peer);
  beast::flat_buffer buffer;
  std::string reply_head;  // the status line and fields of each reply
  for (;;) {
    RequestParser parser;
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    beast::http::read_header(socket, buffer, parser, ec);
    if (ec == beast::http::error::header_limit) {
      writeSimpleReply(socket,
                       beast::http::status::request_header_fields_too_large,
                       "431 Request Header Fields Too Large");
      break;
    }
    if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      break;
    }
    if (ec) {
      if (parser.got_some()) {
        writeSimpleReply(socket, beast::http::status::bad_request,
                         "400 Bad Request");
      }
      break;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version();
    for (const auto& field : msg) {
      req.header.Add(field.name_string(), field.value());
    }
    req.remote_addr = peer_text;
    if (req.target != "*" && !SplitTarget(&req)) {
      writeSimpleReply(socket, beast::http::status::bad_request,
                       "400 Bad Request", req.method == "HEAD");
      break;
    }
    const bool expect_continue =
        req.version >= 11 &&
        EqualFoldAscii(req.header.Get("Expect"), "100-continue");
    SocketBodyReader body(socket, buffer, parser, expect_continue);
    req.body = &body;

    ConnectionResponseWriter w;
    if (req.target == "*" && req.method == "OPTIONS") {
      w.Header().Set("Content-Length", "0");
    } else {
      handler(w, req);
    }
    w.Finish();

    bool keep_alive = msg.keep_alive();
    if (EqualFoldAscii(w.fields().Get("Connection"), "close")) {
      keep_alive = false;
    }
    // A client that waits for "100 Continue" before sending its body never
    // got one: do not wait for the body, close after the reply instead.
    if (expect_continue && !body.touched() && !parser.is_done()) {
      keep_alive = false;
    } else if (!body.Drain()) {
      keep_alive = false;
    }

    // A status line carries three digits: any other number answers 500.
    const int status = w.status() >= 0 && w.status() <= 999 ? w.status() : 500;
    const bool head = req.method == "HEAD";
    const bool bodiless =
        status == 204 || status == 304 || (status >= 100 && status < 200);
    const std::string_view reply_body = w.body();
    reply_head.clear();
    AppendReplyHead(&reply_head, req.version, status, httpDate(), w.fields(),
                    keep_alive,
                    bodiless ? std::nullopt
                             : std::optional<std::size_t>(reply_body.size()));
    if (head || bodiless || reply_body.empty()) {
      asio::write(socket, asio::buffer(reply_head), ec);
    } else {
      const std::array<asio::const_buffer, 2> reply{
          asio::buffer(reply_head),
          asio::buffer(reply_body.data(), reply_body.size())};
      asio::write(socket, reply, ec);
    }
    if (ec || !keep_alive) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

struct ConnectionStart {
  tcp::socket socket;
  const Handler* handler;
};

void* connectionThread(void* arg) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  serveConnection(std::move(start->socket), *start->handler);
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
    auto start = std::make_unique<ConnectionStart>(
        ConnectionStart{std::move(socket), shared});
    if (!startConnectionThread(start)) {
      start->socket.close(ec);  // no thread for it: drop the connection
    }
  }
}

}  // namespace parley
