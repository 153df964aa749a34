// Fuzzes the whole request path: the input is sent as the byte stream of
// one client connection to the real listener (ListenAndServe on a loopback
// port, in this process), which parses it, builds the requests and passes
// them to the server's route table (compression wrapper, router, handlers)
// on a database in a temporary directory. The write side is then shut and
// the replies read until the server closes the connection; a server that
// never closes it shows as a time-out.
//
// Before each input the database is reset to one registered user at
// 127.0.0.1 with one message, and the presence table is emptied, so that
// an input gives the same run wherever it comes in the sequence. With
// PARLEY_FUZZ_VERBOSE set, the replies are copied to standard error.
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chat/server.h"
#include "config.h"
#include "fuzz_check.h"
#include "http/listener.h"
#include "http/request_parser.h"
#include "testutil/gunzip.h"
#include "testutil/server_process.h"
#include "testutil/temp_dir.h"

namespace {

namespace test = parley::test;

constexpr char kResetSql[] =
    "BEGIN;"
    "DELETE FROM messages;"
    "DELETE FROM users;"
    "DELETE FROM sqlite_sequence;"
    "INSERT INTO users (ip_address, username, timezone) "
    "VALUES ('127.0.0.1', 'fuzzer', 'America/New_York');"
    "INSERT INTO messages (ip_address, content, created_at) "
    "VALUES ('127.0.0.1', 'hello <world> & \"all\"', '2024-03-10 07:30:00');"
    "COMMIT;";

struct Fixture {
  std::string dir;
  std::unique_ptr<parley::Server> server;
  sqlite3* db = nullptr;  // the fuzzer's own connection, for the resets
  int port = 0;
};

Fixture* fixture = nullptr;
std::atomic<bool> listening{false};

void RemoveDir() {
  if (fixture == nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(fixture->dir, ec);
}

std::string MakeTempDir() {
  std::string base = "/tmp";
  if (const char* env = std::getenv("PARLEY_FUZZ_TMPDIR"); env && *env) {
    base = env;
  } else if (access("/dev/shm", W_OK) == 0) {
    base = "/dev/shm";
  }
  std::string tmpl = base + "/parley-fuzz-XXXXXX";
  FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
  return tmpl;
}

// Starts the listener on a free port; tries a few ports in case another
// process takes one first.
int StartListener(parley::Handler handler) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int port = test::FreePort();
    auto failed = std::make_shared<std::atomic<bool>>(false);
    std::thread([port, handler, failed] {
      std::string error =
          parley::ListenAndServe("127.0.0.1:" + std::to_string(port), handler);
      if (listening) {
        // Serving stopped after it had started: that is a fault.
        std::fprintf(stderr, "listener stopped: %s\n", error.c_str());
        std::abort();
      }
      *failed = true;
    }).detach();
    for (int wait = 0; wait < 500 && !*failed; ++wait) {
      int fd = test::ConnectSocket(port);
      if (fd >= 0) {
        close(fd);
        listening = true;
        return port;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  FUZZ_CHECK(!"no listening port");
  return 0;
}

Fixture* Setup() {
  signal(SIGPIPE, SIG_IGN);
  auto* f = new Fixture;
  f->dir = MakeTempDir();
  fixture = f;
  std::atexit(RemoveDir);
  test::WriteFile(f->dir + "/index.html", "<!doctype html><title>chat</title>\n");
  test::WriteFile(f->dir + "/root.js", "console.log('chat');\n");
  test::WriteFile(f->dir + "/root.css", "body { margin: 0; }\n");
  test::WriteFile(f->dir + "/messages.html", "<main>{{body}}</main>\n");
  parley::Config config;
  config.Server.IpAddress = "127.0.0.1";
  config.Server.TrustedProxies = {"127.0.0.1"};
  config.Paths.DatabasePath = f->dir + "/chat.db";
  config.Paths.IndexHtmlPath = f->dir + "/index.html";
  config.Paths.IndexJsPath = f->dir + "/root.js";
  config.Paths.IndexCssPath = f->dir + "/root.css";
  config.Paths.MessagesHtmlPath = f->dir + "/messages.html";
  config.Options.NameMaxLength = 20;
  f->server = parley::NewServer(std::move(config));
  f->server->Database->DbCreateTableMessages();
  f->server->Database->DbCreateTableUsers();
  FUZZ_CHECK(sqlite3_open((f->dir + "/chat.db").c_str(), &f->db) == SQLITE_OK);
  FUZZ_CHECK(sqlite3_busy_timeout(f->db, 5000) == SQLITE_OK);
  f->port = StartListener(f->server->Routes());
  return f;
}

void Reset(Fixture* f) {
  char* error = nullptr;
  if (sqlite3_exec(f->db, kResetSql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "reset: %s\n", error ? error : "?");
    std::abort();
  }
  parley::MutexLock lock(&f->server->mu);
  f->server->Connected.clear();
}

// Sends `input`, shuts the write side and returns every byte received until
// the server closes the connection.
std::string Exchange(int port, std::string_view input) {
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    fd = test::ConnectSocket(port);
    if (fd < 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  FUZZ_CHECK(fd >= 0);
  // Closing with a reset leaves no TIME_WAIT entry behind: thousands of
  // connections a second would otherwise use up the local ports.
  linger reset{1, 0};
  FUZZ_CHECK(setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0);
  FUZZ_CHECK(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);
  std::string received;
  std::size_t sent = 0;
  bool write_open = true;
  char buf[65536];
  for (;;) {
    if (write_open && sent == input.size()) {
      shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    if (poll(&p, 1, -1) < 0) {
      FUZZ_CHECK(errno == EINTR);
      continue;
    }
    if (write_open && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = send(fd, input.data() + sent, input.size() - sent,
                       MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        write_open = false;  // the server closed before taking it all
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        received.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;  // closed, or reset after unread input
      }
    }
  }
  close(fd);
  return received;
}

namespace http = boost::beast::http;

// The input as a ByteSource, whole.
class InputSource : public parley::ByteSource {
 public:
  explicit InputSource(std::string_view data) : data_(data) {}
  std::size_t ReadSome(char* buf, std::size_t n) override {
    const std::size_t take = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), take);
    data_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view data_;
};

// The methods of the requests that the listener's parser finds in `input`,
// up to the first one refused or whose body breaks off. Once its head is
// read, a request gets its reply from the handler, whatever becomes of its
// body.
std::vector<std::string> RequestMethods(std::string_view input) {
  std::vector<std::string> methods;
  InputSource source(input);
  parley::RequestReader reader(&source);
  for (;;) {
    parley::Request r;
    if (reader.ReadHead(&r) != parley::RequestReader::Head::kRequest) break;
    methods.push_back(r.method);
    while (!reader.BodyDone() && !reader.failed()) reader.DiscardSome(1 << 20);
    if (!reader.BodyDone()) break;
  }
  return methods;
}

// The reply bytes must be whole responses, at most one per request plus the
// 400 for a malformed one, in order; HEAD replies have no body, and a
// compressed body is one whole gzip stream.
void CheckReplies(std::string_view input, std::string_view reply) {
  const std::vector<std::string> methods = RequestMethods(input);
  std::size_t index = 0;
  while (!reply.empty()) {
    FUZZ_CHECK(index <= methods.size());
    const bool head = index < methods.size() && methods[index] == "HEAD";
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // A redirect's Location repeats the request path, which a request head
    // of up to kHeaderLimit may carry.
    parser.header_limit(static_cast<std::uint32_t>(2 * parley::kHeaderLimit));
    parser.eager(true);
    if (head) parser.skip(true);
    boost::beast::error_code ec;
    std::size_t used = 0;
    // put() may stop at the end of the header; go on for the body.
    try {
      while (!ec && !parser.is_done() && used < reply.size()) {
        std::size_t n = parser.put(
            boost::asio::buffer(reply.data() + used, reply.size() - used), ec);
        if (n == 0 && !ec) break;
        used += n;
      }
    } catch (const std::length_error&) {
      // A field value past what the checking parser can hold (64 KiB): only
      // a redirect's Location, repeating a long request path, may be one.
      // The replies after it are not checked.
      FUZZ_CHECK(reply.substr(0, 13) == "HTTP/1.1 301 " ||
                 reply.substr(0, 13) == "HTTP/1.0 301 ");
      return;
    }
    if (!ec && !parser.is_done() && !parser.is_header_done()) {
      ec = http::error::partial_message;
    }
    if (!ec && !parser.is_done()) {
      // A body delimited by the end of the connection.
      parser.put_eof(ec);
    }
    if (ec) {
      std::fprintf(stderr, "reply %zu does not parse: %s\n", index,
                   ec.message().c_str());
      FUZZ_CHECK(!"malformed reply");
    }
    reply.remove_prefix(used);
    const auto& res = parser.get();
    if (res.result_int() == 100) continue;  // the interim reply
    const int status = res.result_int();
    if (!head && status != 204 && status != 304 &&
        boost::beast::iequals(res[http::field::content_encoding], "gzip")) {
      bool whole = false;
      test::Gunzip(res.body(), &whole);
      FUZZ_CHECK(whole);
    }
    ++index;
  }
}

// The number of threads of this process.
int ThreadCount() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // Field 20 counts threads; the command name in field 2 may hold spaces.
  std::size_t pos = stat.rfind(')');
  if (pos == std::string::npos) return -1;
  int field = 2;
  for (++pos; pos < stat.size() && field < 20; ++pos) {
    if (stat[pos] == ' ') ++field;
  }
  return std::atoi(stat.c_str() + pos);
}

// Waits (up to two seconds) for the connection threads to end, so that
// what they free is freed within the input that made them: libFuzzer's
// leak check then stays quiet for inputs that leak nothing.
void WaitForThreads(int count) {
  for (int i = 0; i < 20000 && ThreadCount() > count; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static Fixture* f = Setup();
  static const int threads = ThreadCount();
  Reset(f);
  const std::string reply =
      Exchange(f->port, std::string_view(reinterpret_cast<const char*>(data),
                                         size));
  WaitForThreads(threads);
  static const bool verbose = std::getenv("PARLEY_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fwrite(reply.data(), 1, reply.size(), stderr);
  CheckReplies(std::string_view(reinterpret_cast<const char*>(data), size),
               reply);
  return 0;
}
