#include "http/connection.h"

#include <poll.h>

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/reply_head.h"
#include "http/request_parser.h"
#include "http/request_target.h"
#include "util/ascii.h"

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

  bool TakeConnection(std::function<void(int fd)> take) override {
    take_ = std::move(take);
    return true;
  }
  // Who takes the connection instead of a reply, if anyone.
  std::function<void(int fd)>& taker() { return take_; }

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
  std::function<void(int fd)> take_;
};

// Waits until `socket` can be read (or written, with `out`), or `ms` pass
// (-1: no limit). Returns poll's revents, 0 when the time ran out.
short waitFor(tcp::socket& socket, bool in, bool out, int ms) {
  pollfd p{socket.native_handle(),
           static_cast<short>((in ? POLLIN : 0) | (out ? POLLOUT : 0)), 0};
  for (;;) {
    const int rc = ::poll(&p, 1, ms);
    if (rc >= 0) return rc == 0 ? 0 : p.revents;
    if (errno != EINTR) return POLLERR;
  }
}

// The socket as a ByteSource. Reads wait for data also while the socket is
// in non-blocking mode. While a request head is awaited, the wait for its
// first byte ends when the listener stops, and the wait for the rest of it
// when the head's deadline passes.
class SocketSource : public ByteSource {
 public:
  SocketSource(tcp::socket& socket, const ConnectionContext& context)
      : socket_(socket), context_(context) {}

  // Reads from now on are of a request head; `begun`: its first byte has
  // come (buffered by the reader), so its deadline starts now.
  void AwaitHead(bool begun) {
    stopped_ = false;
    timed_out_ = false;
    phase_ = Phase::kAwaiting;
    if (begun) beginHead();
  }
  // The head has been read: reads wait without a time limit again.
  void HeadRead() { phase_ = Phase::kBody; }
  // Whether the last read of a head ended because the listener stopped
  // before its first byte came, or because its deadline passed.
  bool stopped() const { return stopped_; }
  bool timed_out() const { return timed_out_; }

  std::size_t ReadSome(char* buf, std::size_t n) override {
    for (;;) {
      if (!waitForHead()) return 0;
      beast::error_code ec;
      const std::size_t got = socket_.read_some(asio::buffer(buf, n), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (!waitsInPoll()) waitFor(socket_, true, false, -1);
        continue;
      }
      if (!ec && got > 0 && phase_ == Phase::kAwaiting) beginHead();
      return ec ? 0 : got;
    }
  }

 private:
  enum class Phase {
    kBody,      // no time limit, no stop: the request is in progress
    kAwaiting,  // no byte of the next head yet
    kInHead,    // within a head, which has until deadline_
  };

  void beginHead() {
    phase_ = Phase::kInHead;
    if (context_.head_timeout.count() > 0) {
      deadline_ = std::chrono::steady_clock::now() + context_.head_timeout;
    }
  }

  // Whether waitForHead waits in poll for the socket.
  bool waitsInPoll() const {
    return (phase_ == Phase::kAwaiting && context_.stop != nullptr) ||
           (phase_ == Phase::kInHead && context_.head_timeout.count() > 0);
  }

  // Waits until the socket can be read, as the phase allows; false when
  // the wait ended otherwise.
  bool waitForHead() {
    if (phase_ == Phase::kAwaiting && context_.stop != nullptr) {
      const int stop_fd = context_.stop->fd();
      for (;;) {
        if (context_.stop->stopped()) {
          // Bytes that came with the stop are a request to serve.
          if (waitFor(socket_, true, false, 0) != 0) return true;
          stopped_ = true;
          return false;
        }
        pollfd p[2] = {{socket_.native_handle(), POLLIN, 0},
                       {stop_fd, POLLIN, 0}};
        // Without a stop descriptor the switch is looked at now and then.
        const int rc = ::poll(p, 2, stop_fd < 0 ? 500 : -1);
        if (rc < 0 && errno != EINTR) return true;  // the read will tell
        if (rc > 0 && p[0].revents != 0) return true;
      }
    }
    if (phase_ == Phase::kInHead && context_.head_timeout.count() > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0 ||
          waitFor(socket_, true, false, static_cast<int>(left.count())) == 0) {
        timed_out_ = true;
        return false;
      }
    }
    return true;
  }

  tcp::socket& socket_;
  const ConnectionContext& context_;
  Phase phase_ = Phase::kBody;
  std::chrono::steady_clock::time_point deadline_;
  bool stopped_ = false;
  bool timed_out_ = false;
};

// The body of the request being served, read on demand. Sends "100
// Continue" before the first read when the client waits for it.
class SocketBodyReader : public ByteSource {
 public:
  SocketBodyReader(tcp::socket& socket, RequestReader& reader,
                   bool expect_continue)
      : socket_(socket), reader_(reader), expect_continue_(expect_continue) {}

  std::size_t ReadSome(char* buf, std::size_t n) override {
    touched_ = true;
    if (n == 0 || failed_ || reader_.BodyDone()) return 0;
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
    return reader_.ReadBody(buf, n);
  }

  // Whether the client still waits for "100 Continue" before it sends the
  // body: it never got one, so its body is not there to be read.
  bool AwaitsContinue() const { return expect_continue_ && !touched_; }
  bool failed() const { return failed_ || reader_.failed(); }

 private:
  tcp::socket& socket_;
  RequestReader& reader_;
  bool expect_continue_;
  bool touched_ = false;
  bool failed_ = false;
};

// "host:port" of an endpoint, with IPv6 hosts in brackets and IPv4-mapped
// IPv6 addresses written in IPv4 form.
std::string endpointText(const tcp::endpoint& ep) {
  const std::string host = PeerHost(ep.address());
  const std::string port = std::to_string(ep.port());
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

class Connection {
 public:
  Connection(tcp::socket& socket, const Handler& handler,
             const ConnectionContext& context)
      : socket_(socket), context_(context), source_(socket_, context_),
        reader_(&source_), handler_(handler) {}

  void Serve();

 private:
  // How a connection goes on after a reply.
  enum class Next {
    kKeep,    // read the next request
    kClose,   // close now
    kLinger,  // close after dropping what the client still sends
    kTaken,   // handed over: nothing is left to close
  };

  Next serveOne();
  Next refuse(RequestReader::Head head);
  // Runs the handler; false when it threw.
  bool runHandler(ConnectionResponseWriter& w, Request& r);
  // Sends the reply and drops what is left of the body; says how the
  // connection goes on.
  Next sendReply(const Request& r, const ConnectionResponseWriter& w,
                 const SocketBodyReader& body);
  // Whether the connection is kept after this reply; *unread tells whether
  // the rest of the body is to be dropped.
  bool keepAliveAfter(const ConnectionResponseWriter& w,
                      const SocketBodyReader& body, bool* unread);
  // The reply as sent: its head (made in reply_head_) and its body.
  std::array<asio::const_buffer, 2> frame(const Request& r,
                                          const ConnectionResponseWriter& w,
                                          bool keep_alive);
  bool writeReply(const std::array<asio::const_buffer, 2>& reply,
                  bool drop_body);
  // Sends a short plain-text reply that asks to close; a reply to HEAD
  // (`head_only`) carries the header fields alone.
  void writeSimpleReply(beast::http::status status, std::string_view text,
                        bool head_only = false);
  void close(Next how);

  bool stopping() const {
    return context_.stop != nullptr && context_.stop->stopped();
  }

  tcp::socket& socket_;
  const ConnectionContext& context_;
  SocketSource source_;
  RequestReader reader_;
  const Handler& handler_;
  std::string peer_;
  std::string reply_head_;  // the status line and fields of each reply
  std::size_t dropped_ = 0;  // body bytes dropped for the current request
};

void Connection::Serve() {
  Next next = Next::kClose;
  try {
    beast::error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) {
      peer_ = endpointText(peer);
      next = Next::kKeep;
    }
    while (next == Next::kKeep) next = serveOne();
  } catch (...) {
    // Whatever could not be had (memory, most likely) ends this connection
    // alone; what it read may have been cut anywhere.
    next = Next::kLinger;
  }
  close(next);
}

Connection::Next Connection::serveOne() {
  Request req;
  source_.AwaitHead(reader_.HasBufferedInput());
  const RequestReader::Head head = reader_.ReadHead(&req);
  source_.HeadRead();
  if (head != RequestReader::Head::kRequest) {
    // A head out of time, or a wait for one that the stop ended, closes
    // without a reply.
    if (source_.timed_out() || source_.stopped()) return Next::kClose;
    return refuse(head);
  }
  req.remote_addr = peer_;
  if (req.target != "*" && !SplitTarget(&req)) {
    writeSimpleReply(beast::http::status::bad_request, "400 Bad Request",
                     req.method == "HEAD");
    return Next::kLinger;
  }
  const bool expect_continue =
      req.version >= 11 &&
      EqualFoldAscii(req.header.Get("Expect"), "100-continue");
  SocketBodyReader body(socket_, reader_, expect_continue);
  req.body = &body;
  ConnectionResponseWriter w;
  if (!runHandler(w, req)) {
    writeSimpleReply(beast::http::status::internal_server_error,
                     "500 Internal Server Error", req.method == "HEAD");
    return Next::kLinger;
  }
  if (w.taker()) {
    beast::error_code ec;
    const int fd = socket_.release(ec);
    if (ec || fd < 0) return Next::kClose;
    try {
      w.taker()(fd);
    } catch (...) {
      // The taker owns the descriptor whatever happens to it.
    }
    return Next::kTaken;
  }
  return sendReply(req, w, body);
}

Connection::Next Connection::refuse(RequestReader::Head head) {
  switch (head) {
    case RequestReader::Head::kTooLarge:
      writeSimpleReply(beast::http::status::request_header_fields_too_large,
                       "431 Request Header Fields Too Large");
      return Next::kLinger;
    case RequestReader::Head::kMalformed:
    case RequestReader::Head::kCut:
      writeSimpleReply(beast::http::status::bad_request, "400 Bad Request");
      return Next::kLinger;
    default:
      return Next::kClose;
  }
}

bool Connection::runHandler(ConnectionResponseWriter& w, Request& r) {
  try {
    if (r.target == "*" && r.method == "OPTIONS") {
      w.Header().Set("Content-Length", "0");
    } else {
      handler_(w, r);
    }
    w.Finish();
    return true;
  } catch (...) {
    return false;
  }
}

Connection::Next Connection::sendReply(const Request& r,
                                       const ConnectionResponseWriter& w,
                                       const SocketBodyReader& body) {
  bool unread = false;
  const bool keep_alive = keepAliveAfter(w, body, &unread);
  dropped_ = 0;
  if (!writeReply(frame(r, w, keep_alive), unread)) return Next::kClose;
  if (unread) {
    while (keep_alive && !reader_.BodyDone() && !reader_.failed() &&
           dropped_ <= kDrainLimit) {
      dropped_ += reader_.DiscardSome(kDrainLimit + 1 - dropped_);
    }
    if (!reader_.BodyDone()) return Next::kLinger;
  }
  if (!keep_alive) return reader_.HasBufferedInput() ? Next::kLinger : Next::kClose;
  return Next::kKeep;
}

bool Connection::keepAliveAfter(const ConnectionResponseWriter& w,
                                const SocketBodyReader& body, bool* unread) {
  bool keep_alive = reader_.KeepAlive() &&
                    !EqualFoldAscii(w.fields().Get("Connection"), "close") &&
                    !body.failed() && !stopping();
  // The rest of a body that the handler left unread: dropped while and
  // after the reply goes out. A client that waits for "100 Continue" has
  // not sent its body: the connection closes after the reply instead.
  *unread = !body.failed() && !reader_.BodyDone();
  if (*unread && body.AwaitsContinue()) {
    *unread = false;
    keep_alive = false;
  }
  if (*unread && reader_.BodyLeftAtLeast() > kDrainLimit) keep_alive = false;
  return keep_alive;
}

std::array<asio::const_buffer, 2> Connection::frame(
    const Request& r, const ConnectionResponseWriter& w, bool keep_alive) {
  // A status line carries three digits: any other number answers 500.
  const int status = w.status() >= 0 && w.status() <= 999 ? w.status() : 500;
  const bool head = r.method == "HEAD";
  const bool bodiless =
      status == 204 || status == 304 || (status >= 100 && status < 200);
  const std::string_view reply_body = w.body();
  // A reply to HEAD names the length that GET would get: handlers write
  // the same body for both, and it is sent to GET alone. A 405, which GET
  // would not get, names none.
  std::optional<std::size_t> length;
  if (!bodiless && !(head && status == 405)) length = reply_body.size();
  reply_head_.clear();
  AppendReplyHead(&reply_head_, r.version, status, HttpDate(), w.fields(),
                  keep_alive, length);
  const bool send_body = !head && !bodiless && !reply_body.empty();
  return {asio::buffer(reply_head_),
          send_body ? asio::buffer(reply_body.data(), reply_body.size())
                    : asio::const_buffer()};
}

bool Connection::writeReply(const std::array<asio::const_buffer, 2>& reply,
                            bool drop_body) {
  beast::error_code ec;
  if (!drop_body) {
    asio::write(socket_, reply, ec);
    return !ec;
  }
  // While the client does not take the reply, read and drop its body: a
  // client that sends all of its body before it reads must not wait on a
  // server that waits on it.
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(reply);
  socket_.non_blocking(true, ec);
  bool ok = !ec;
  while (ok && beast::buffer_bytes(rest) > 0) {
    const std::size_t n = socket_.write_some(rest, ec);
    if (!ec) {
      rest.consume(n);
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      ok = false;
      break;
    }
    // Only bytes that have arrived are dropped here: waiting for more
    // while the reply waits would be the stall this avoids.
    const bool reading = !reader_.BodyDone() && !reader_.failed();
    const short events = waitFor(socket_, reading, true, -1);
    if (reading && (events & POLLIN)) dropped_ += reader_.DiscardSome(kDrainLimit);
  }
  socket_.non_blocking(false, ec);
  return ok && !ec;
}

void Connection::writeSimpleReply(beast::http::status status,
                                  std::string_view text, bool head_only) {
  beast::http::response<beast::http::string_body> res{status, 11};
  res.set(beast::http::field::content_type, "text/plain; charset=utf-8");
  res.set(beast::http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  beast::error_code ec;
  if (head_only) {
    beast::http::response_serializer<beast::http::string_body> sr{res};
    beast::http::write_header(socket_, sr, ec);
  } else {
    beast::http::write(socket_, res, ec);
  }
}

void Connection::close(Next how) {
  beast::error_code ec;
  if (how == Next::kTaken) return;  // the socket is another's now
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (how == Next::kLinger) {
    const auto end = std::chrono::steady_clock::now() + kLingerTime;
    char scratch[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (waitFor(socket_, true, false, static_cast<int>(left.count())) == 0) {
        break;
      }
      socket_.non_blocking(true, ec);
      socket_.read_some(asio::buffer(scratch), ec);
      if (ec && ec != asio::error::would_block &&
          ec != asio::error::try_again) {
        break;  // the client closed too, or is gone
      }
    }
  }
}

}  // namespace

void ServeConnection(tcp::socket& socket, const Handler& handler,
                     const ConnectionContext& context) noexcept {
  try {
    Connection connection(socket, handler, context);
    connection.Serve();
  } catch (...) {
    // Not even the connection's own state could be made: the caller's
    // close ends it.
  }
}

std::string PeerHost(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6())
        .to_string();
  }
  return address.to_string();
}

}  // namespace parley
