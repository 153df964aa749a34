// The HTTP layer of the real binary: keep-alive, HTTP/1.0, HEAD, "*"
// targets, bad requests, request bodies and several clients from
// 127.0.0.x.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "testutil/gunzip.h"
#include "testutil/server_process.h"

namespace parley {
namespace {

using test::Fetch;
using test::RawExchange;
using namespace std::string_view_literals;

// Replaces the value of every well-formed Date line ("Mon, 02 Jan 2006
// 15:04:05 GMT") by "*"; a malformed value is left as it is, to show.
std::string MaskDates(const std::string& in) {
  // The leading CRLF ties a match to the start of a line, so "Date: " in the middle of another
  // header's value is not taken for one. A Date at the very first byte of the input would not
  // match either.
  static constexpr std::string_view kLine = "\r\nDate: ";
  // The shape of the value: 'a' a letter, 'd' a digit, others literal.
  static constexpr std::string_view kShape = "aaa, dd aaa dddd dd:dd:dd GMT";
  // Lower-case 'a' and 'd' in the shape are placeholders, so they cannot also stand for
  // themselves; the literals it uses now (comma, space, colon, G, M, T) do not clash with them.
  std::string out;
  std::size_t from = 0;
  // The loop has no step of its own: both branches at its end move `from` past the "Date: " just
  // found, which is what makes it finish. For "HTTP/1.1 200 OK" followed by a Date line, `at` is
  // 15 and `value` is 23; the first 23 bytes are copied, then "*", and the search goes on at 23 +
  // 29 = 52.
  for (std::size_t at; (at = in.find(kLine, from)) != std::string::npos;) {
    const std::size_t value = at + kLine.size();
    // The size test must come first: it needs the 29 bytes of the shape and the CRLF after them to
    // be there. Otherwise compare() could throw for a start past the end, and the loop below could
    // index beyond the string. The CRLF test refuses a value with extra characters after "GMT".
    bool fits = value + kShape.size() + 2 <= in.size() &&
                in.compare(value + kShape.size(), 2, "\r\n") == 0;
    for (std::size_t i = 0; fits && i < kShape.size(); ++i) {
      const char c = in[value + i];
      if (kShape[i] == 'a') {
        // The cast is needed because isalpha and isdigit are undefined for negative values other
        // than EOF, which a plain char above 127 may become.
        fits = std::isalpha(static_cast<unsigned char>(c)) != 0;
      } else if (kShape[i] == 'd') {
        fits = std::isdigit(static_cast<unsigned char>(c)) != 0;
      } else {
        fits = c == kShape[i];
      }
    }
    out.append(in, from, value - from);
    if (fits) {
      out += '*';
      // Stops before the CRLF that ends the value, so that a second Date line directly after this
      // one still matches.
      from = value + kShape.size();
    } else {
      // The malformed value is not skipped: it goes out with the next append, and the comparison
      // in the test then shows it.
      from = value;
    }
  }
  // Copies what follows the last Date line, or the whole input when there was none, as in the 400
  // replies to malformed requests.
  out.append(in, from, std::string::npos);
  return out;
}

// Sends `bytes` on a new connection, ends the sending side and returns
// every byte received until the server closes, with each well-formed Date
// value written as "*".
std::string exchangeToClose(int port, std::string_view bytes) {
  const int fd = test::ConnectSocket(port);
  // Differs from all expected replies, so a failed connection shows up as a mismatch in the
  // caller's comparison.
  if (fd < 0) return "<no connection>";
  std::string out;
  // Ending only the sending side leaves the socket readable. It tells the server that no further
  // request follows, so a keep-alive connection ends after the last reply; without it the loop
  // below would sit out its timeout. It is also what cuts short the request body that is one byte
  // less than its Content-Length.
  if (test::SendAll(fd, bytes) && ::shutdown(fd, SHUT_WR) == 0) {
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    // The 10 seconds apply to each wait, not to the whole exchange. On a timeout, as on a receive
    // error, the bytes received so far are returned and the comparison decides.
    while (::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // Masking waits until everything is collected, since one recv may end in the middle of a Date
  // line.
  return MaskDates(out);
}

// GoogleTest builds a new fixture for each test, so each starts a server of its own, and users or
// messages from one test are not seen by another. The trustedProxies entry is what the
// X-Forwarded-For test depends on.
class HttpTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test talks to a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.process().Stdout(); }
  int port() { return server_.port(); }
  test::TestServer server_{"\"nameMaxLength\": 20",
                           ", \"trustedProxies\": [\"127.0.0.1\"]"};
};

// Every byte of each reply, the date aside, for requests in this order on
// one server (the later ones see the user registered before).
TEST_F(HttpTest, RepliesHaveExactBytes) {
  // Views with the sv suffix take their length from the literal. The gzip replies contain zero
  // bytes, and a plain C string would end at the first of them.
  struct Case {
    std::string_view request;
    std::string_view reply;
  };
  // Order matters when adding cases: the count of 0 and the empty message page hold because the
  // one request that stores a message comes after them, and the user list expects just the one
  // name registered above it. Content-Length values count the final newline: {"length":0} is 12
  // bytes and is announced as 13. In the compressed bodies, octal escapes end after three digits,
  // so "\2622" is one byte and then the character 2, where a hex escape would swallow following
  // hex digits.
  const Case kCases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/html\r\nContent-Length: 35\r\n\r\n<!doctype html><title>chat</title>\n"sv},
      {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/html\r\nContent-Length: 35\r\n\r\n"sv},
      {"GET /root.js HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/javascript\r\nContent-Length: 21\r\n\r\nconsole.log('chat');\n"sv},
      {"HEAD /root.js HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/javascript\r\nContent-Length: 21\r\n\r\n"sv},
      {"GET /root.css HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/css\r\nContent-Length: 20\r\n\r\nbody { margin: 0; }\n"sv},
      {"HEAD /root.css HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/css\r\nContent-Length: 20\r\n\r\n"sv},
      {"GET /messages/length HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"length\":0}\n"sv},
      {"HEAD /messages/length HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 405 Method Not Allowed\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n\r\n"sv},
      {"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"sv},
      {"HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"sv},
      {"GET /a/../ping HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 301 Moved Permanently\r\nDate: *\r\nLocation: /ping\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 40\r\n\r\n<a href=\"/ping\">Moved Permanently</a>.\n\n"sv},
      {"GET //x HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 301 Moved Permanently\r\nDate: *\r\nLocation: /x\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 37\r\n\r\n<a href=\"/x\">Moved Permanently</a>.\n\n"sv},
      {"HEAD //x HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 301 Moved Permanently\r\nDate: *\r\nLocation: /x\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 37\r\n\r\n"sv},
      {"PUT //messages?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"sv,
       "HTTP/1.1 301 Moved Permanently\r\nDate: *\r\nLocation: /messages?q=1\r\nContent-Length: 0\r\n\r\n"sv},
      {"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 404 Not Found\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n404 page not found\n"sv},
      {"DELETE /messages/length HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 405 Method Not Allowed\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 32\r\n\r\n{\"error\": \"Method not allowed\"}\n"sv},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"sv},
      {"OPTIONS * HTTP/1.0\r\n\r\n"sv,
       "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"sv},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 400 Bad Request\r\nDate: *\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"sv},
      {"GET * HTTP/1.0\r\n\r\n"sv,
       "HTTP/1.0 400 Bad Request\r\nDate: *\r\nContent-Length: 0\r\n\r\n"sv},
      {"GET /root.js HTTP/1.0\r\n\r\n"sv,
       "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Type: application/javascript\r\nContent-Length: 21\r\n\r\nconsole.log('chat');\n"sv},
      {"GET /root.js HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"sv,
       "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Type: application/javascript\r\nConnection: keep-alive\r\nContent-Length: 21\r\n\r\nconsole.log('chat');\n"sv},
      {"HEAD /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"sv,
       "HTTP/1.0 200 OK\r\nDate: *\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"sv},
      {"GET /root.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/javascript\r\nConnection: close\r\nContent-Length: 21\r\n\r\nconsole.log('chat');\n"sv},
      {"GET /root.js HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Encoding: gzip\r\nContent-Type: application/javascript\r\nContent-Length: 41\r\n\r\n\037\213\010\000\000\000\000\000\000\377K\316\317+\316\317I\325\313\311O\327PO\316H,Q\327\264\346\002\000\224\352Vx\025\000\000\000"sv},
      {"HEAD /root.js HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Encoding: gzip\r\nContent-Type: application/javascript\r\nContent-Length: 41\r\n\r\n"sv},
      {"GET /ping HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n\037\213\010\000\000\000\000\000\000\377\003\000\000\000\000\000\000\000\000\000"sv},
      {"GET /messages/length HTTP/1.0\r\nAccept-Encoding: gzip\r\nConnection: keep-alive\r\n\r\n"sv,
       "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Encoding: gzip\r\nContent-Type: application/json\r\nConnection: keep-alive\r\nContent-Length: 33\r\n\r\n\037\213\010\000\000\000\000\000\000\377\253V\312I\315K/\311P\2622\250\345\002\000\006\356\364\003\r\000\000\000"sv},
      {"PUT /username HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n[1,2]"sv,
       "HTTP/1.1 400 Bad Request\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 26\r\n\r\n{\"error\": \"Invalid JSON\"}\n"sv},
      // The body ends before its Content-Length, after a whole value: the
      // value is acted on, and the connection closes after the reply.
      {"PUT /username HTTP/1.1\r\nHost: x\r\nContent-Length: 19\r\n\r\n{\"username\":\"kay\"}"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/json\r\nContent-Length: 33\r\n\r\n{\"status\":\"Username registered\"}\n"sv},
      {"GET /username/status HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/json\r\nContent-Length: 38\r\n\r\n{\"hasUsername\":true,\"username\":\"kay\"}\n"sv},
      {"GET /users HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/json\r\nContent-Length: 18\r\n\r\n{\"users\":[\"kay\"]}\n"sv},
      {"GET /messages HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/html\r\nContent-Length: 27\r\n\r\n<html><body></body></html>\n"sv},
      {"POST /timezone HTTP/1.1\r\nHost: x\r\nContent-Length: 28\r\n\r\n{\"timezone\":\"Europe/Berlin\"}"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n{\"status\":\"success\"}\n"sv},
      {"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"sv},
      {"PUT /messages HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 15\r\n\r\n{\"message\":\"c\"}"sv,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/json\r\nContent-Length: 43\r\n\r\n{\"from\":\"kay\",\"status\":\"Message received\"}\n"sv},
      {"GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /root.css HTTP/1.1\r\nHost: x\r\n\r\nHEAD / HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/css\r\nContent-Length: 20\r\n\r\nbody { margin: 0; }\nHTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/html\r\nContent-Length: 35\r\n\r\n"sv},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request"sv},
      {"HEAD /%zz HTTP/1.1\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 15\r\n\r\n"sv},
      {"NOT A REQUEST\r\n\r\n"sv,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request"sv}
  };
  for (const Case& c : kCases) {
    // Each case has a connection of its own; only the server's state carries over. The case with
    // three requests in one send expects the three replies back to back, in order.
    EXPECT_EQ(c.reply, exchangeToClose(port(), c.request)) << c.request;
  }
}

TEST_F(HttpTest, KeepAliveServesRequestsInTurnOnOneConnection) {
  test::HttpClient c(port(), "127.0.0.2");
  ASSERT_TRUE(c.connected());
  // Comparing the exact body each time also checks the framing: a surplus or missing byte in one
  // reply would spoil the reading of the next. ASSERT leaves the test at the first failure, as
  // later rounds would say nothing new.
  for (int i = 0; i < 5; ++i) {
    test::HttpReply r = c.Send("GET", "/root.js");
    ASSERT_TRUE(r.ok) << i;
    EXPECT_EQ("console.log('chat');\n", r.body);
  }
  // A request with a body, followed by one on the same client, shows that the server took exactly
  // the body's bytes and found the next request line right behind them.
  test::HttpReply r = c.Send("PUT", "/username", "{\"username\":\"kay\"}");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("{\"hasUsername\":true,\"username\":\"kay\"}\n",
            c.Send("GET", "/username/status").body);
}

TEST_F(HttpTest, Http10ClosesUnlessAskedToKeepAlive) {
  // This request has no Connection header, so the HTTP/1.0 default of closing applies; the client
  // below has to ask for keep-alive with each request and must find it confirmed in the reply.
  std::string raw = RawExchange(port(), "GET /root.css HTTP/1.0\r\n\r\n");
  EXPECT_EQ(0u, raw.find("HTTP/1.0 200 OK\r\n")) << raw;
  EXPECT_NE(std::string::npos, raw.find("\r\n\r\nbody { margin: 0; }\n"));
  test::HttpClient c(port());
  for (int i = 0; i < 3; ++i) {
    test::HttpReply r =
        c.Send("GET", "/root.css", "", {{"Connection", "keep-alive"}}, 10);
    ASSERT_TRUE(r.ok) << i;
    EXPECT_EQ("keep-alive", r.header.Get("Connection"));
  }
}

TEST_F(HttpTest, HeadGetsTheHeadersWithoutTheBody) {
  std::string raw = RawExchange(port(), "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(0u, raw.find("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_NE(std::string::npos, raw.find("Content-Type: text/html\r\n"));
  // 35 is the size of the page that GET / sends, newline included, although none of it follows
  // here.
  EXPECT_NE(std::string::npos, raw.find("Content-Length: 35\r\n")) << raw;
  // The blank line is 4 bytes long and find returns its first occurrence, so this holds only if
  // the reply ends right there. A body after the headers would put the match earlier than size -
  // 4.
  EXPECT_EQ(raw.size() - 4, raw.find("\r\n\r\n"));
}

TEST_F(HttpTest, AsteriskTargets) {
  // The request offers gzip on purpose: GET /ping with the same header gets a 20-byte gzip stream
  // for its empty body, while "OPTIONS *" must stay at length 0 with no Content-Encoding.
  std::string options = RawExchange(port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(0u, options.find("HTTP/1.1 200 OK\r\n")) << options;
  EXPECT_NE(std::string::npos, options.find("Content-Length: 0\r\n"));
  EXPECT_EQ(std::string::npos, options.find("Content-Encoding"));
  // Unlike the request above, this one does not ask for a close, so the "Connection: close" in the
  // reply is the server's own decision.
  std::string get = RawExchange(port(), "GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(0u, get.find("HTTP/1.1 400 Bad Request\r\n")) << get;
  EXPECT_NE(std::string::npos, get.find("Connection: close\r\n"));
  EXPECT_NE(std::string::npos, get.find("Content-Length: 0\r\n"));
}

TEST_F(HttpTest, MalformedRequestsGet400AndTheServerGoesOn) {
  // In turn: a broken percent escape, a line that is no request line, an unknown HTTP version, a
  // target without a leading slash, and a Content-Length that is no number. The status line says
  // HTTP/1.1 in each case, even for the request that claims 9.9.
  for (const char* bytes :
       {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "NOT A REQUEST\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n", "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n",
        "PUT /messages HTTP/1.1\r\nContent-Length: zz\r\n\r\n"}) {
    std::string raw = RawExchange(port(), bytes);
    EXPECT_EQ(0u, raw.find("HTTP/1.1 400 Bad Request\r\n")) << bytes << raw;
  }
  EXPECT_EQ(200, Fetch(port(), "GET", "/ping").status);
}

TEST_F(HttpTest, ClientsAreKnownByTheirLoopbackAddress) {
  for (int i = 2; i < 6; ++i) {
    std::string ip = "127.0.0." + std::to_string(i);
    // Nobody registers in this test, so each post is refused, and the refusal names the address
    // under which the server knows the client. That makes the error text a probe for the address.
    test::HttpReply r = Fetch(port(), "PUT", "/messages", "{}", {}, ip);
    EXPECT_EQ("{\"error\": \"IP " + ip + " not registered with username\"}\n", r.body);
  }
}

TEST_F(HttpTest, ForwardedAddressIsBelievedFromTrustedProxiesOnly) {
  struct Case {
    const char* source;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
  };
  // The cases pin down which value wins: the last entry of a list, the last of two header lines,
  // and the connection's own address if the last entry is empty, as after a trailing comma. The
  // final case comes from a source that is not listed in trustedProxies, so its header is ignored.
  const Case kCases[] = {
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "10.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "10.0.0.9,"}}, "127.0.0.1"},
      {"127.0.0.1",
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}},
       "2.2.2.2"},
      {"127.0.0.2", {{"X-Forwarded-For", "203.0.113.7"}}, "127.0.0.2"},
  };
  for (const Case& c : kCases) {
    test::HttpReply r = Fetch(port(), "PUT", "/messages", "{}", c.headers, c.source);
    EXPECT_EQ(std::string("{\"error\": \"IP ") + c.want +
                  " not registered with username\"}\n",
              r.body)
        << c.source;
  }
}

TEST_F(HttpTest, BodiesArriveInPiecesChunkedAndAfterContinue) {
  // Without a registered name the posts below would be refused before their bodies mattered.
  ASSERT_EQ(200, Fetch(port(), "PUT", "/username", "{\"username\":\"u\"}").status);
  // Chunk sizes are hexadecimal: "5" covers {"mes and "10" covers the 16 bytes from sage to the
  // closing brace. The cut falls inside the key, so the server has to join the chunks before it
  // can make sense of the JSON.
  std::string chunked =
      "PUT /messages HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n5\r\n{\"mes\r\n10\r\nsage\": \"chunks\"}\r\n0\r\n\r\n";
  EXPECT_NE(std::string::npos,
            RawExchange(port(), chunked).find("{\"from\":\"u\",\"status\":\"Message received\"}"));
  std::string expect =
      "PUT /messages HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: 15\r\nConnection: close\r\n\r\n{\"message\":\"c\"}";
  // The body goes out together with the head, without waiting for the interim reply; the server
  // still has to send 100 Continue first and the final 200 after it.
  std::string raw = RawExchange(port(), expect);
  EXPECT_EQ(0u, raw.find("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << raw;
  // A large message is stored whole and the connection goes on; a body of
  // up to 1 MiB on a path that never reads it is skipped after the reply
  // and the connection goes on too.
  std::string big(5 << 20, 'x');
  // One client sends all three requests, so each later reply also depends on how the body before
  // it was consumed.
  test::HttpClient c(port());
  EXPECT_EQ(200, c.Send("PUT", "/messages", "{\"message\":\"" + big + "\"}").status);
  // 1 << 20 is exactly 1 MiB, the largest unread body after which the connection is expected to go
  // on.
  EXPECT_EQ(200, c.Send("POST", "/ping", std::string(1 << 20, 'x')).status);
  // Three messages: the chunked one, the one sent with Expect, and the large one. The body posted
  // to /ping adds none.
  EXPECT_EQ("{\"length\":3}\n", c.Send("GET", "/messages/length").body);
}

TEST_F(HttpTest, CompressedRepliesOnTheWire) {
  const std::vector<std::pair<std::string, std::string>> gzip = {
      {"Accept-Encoding", "gzip, deflate, br"}};
  test::HttpReply ping = Fetch(port(), "GET", "/ping", "", gzip);
  EXPECT_EQ(200, ping.status);
  EXPECT_EQ("gzip", ping.header.Get("Content-Encoding"));
  EXPECT_FALSE(ping.header.Has("Content-Type"));
  // The explicit length 10 is needed because the literal contains zero bytes; without it the
  // string would end after three.
  EXPECT_EQ(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10),
            ping.body.substr(0, 10));
  // The system's gzip accepts the empty stream.
  test::TempDir dir;
  test::WriteFile(dir.File("ping.gz"), ping.body);
  // The result is 0 only if the shell found gzip and gzip exited with success, so this test needs
  // the gzip program on the machine that runs it. With -t it checks the stream and writes no
  // output.
  EXPECT_EQ(0, std::system(("gzip -t " + dir.File("ping.gz")).c_str()));
  test::HttpReply js = Fetch(port(), "GET", "/root.js", "", gzip);
  // Has no value until the Gunzip call below, so the check of `ok` has to stay after that call.
  bool ok;
  EXPECT_EQ("console.log('chat');\n", test::Gunzip(js.body, &ok));
  EXPECT_TRUE(ok);
  // Content-Length counts the compressed bytes that were sent, not the 21 bytes of the script.
  EXPECT_EQ(std::to_string(js.body.size()), js.header.Get("Content-Length"));
  test::HttpReply head = Fetch(port(), "HEAD", "/", "", gzip);
  EXPECT_EQ(200, head.status);
  EXPECT_EQ("gzip", head.header.Get("Content-Encoding"));
  EXPECT_EQ("", head.body);
}

TEST_F(HttpTest, ManyClientsAtOnce) {
  // Atomic because the 16 threads below all increment it.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which is valid because the threads are joined before the test
    // returns.
    threads.emplace_back([&, i] {
      std::string ip = "127.0.1." + std::to_string(i + 1);
      // Registration uses one connection and the messages another; they belong together through
      // the source address, and each thread has an address and a name of its own.
      if (Fetch(port(), "PUT", "/username",
                "{\"username\":\"n" + std::to_string(i) + "\"}", {}, ip)
              .status != 200) {
        // A failed registration is not reported here, but its 20 messages are then missing from
        // the total checked at the end.
        return;
      }
      test::HttpClient c(port(), ip);
      for (int j = 0; j < 20; ++j) {
        if (c.Send("PUT", "/messages", "{\"message\":\"m\"}").status == 200) ++ok;
        c.Send("GET", "/ping");
      }
    });
  }
  // Joining has to come before the totals are read, and a std::thread destroyed while still
  // joinable would terminate the program.
  for (auto& t : threads) t.join();
  // 16 clients with 20 messages each make 320. This counts the posts that were answered with 200
  // and the next line those the server has stored, so a message acknowledged but lost would show
  // as a difference.
  EXPECT_EQ(320, ok.load());
  EXPECT_EQ("{\"length\":320}\n", Fetch(port(), "GET", "/messages/length").body);
}

TEST_F(HttpTest, HeadWithMalformedTargetGets400WithoutBody) {
  // The target is malformed but the method is still readable, so the rule for HEAD applies to the
  // error as well: the length of the text "400 Bad Request", 15 bytes, is announced and the text
  // left out.
  std::string raw = RawExchange(port(), "HEAD /%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(0u, raw.find("HTTP/1.1 400 Bad Request\r\n")) << raw;
  EXPECT_NE(std::string::npos, raw.find("Content-Length: 15\r\n")) << raw;
  EXPECT_EQ(raw.size() - 4, raw.find("\r\n\r\n")) << raw;
}

}  // namespace
}  // namespace parley
