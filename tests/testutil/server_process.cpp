/*
 * Runs the server binary as a child process and gives tests the means to talk to it, watch it and
 * disturb it. TestServer writes a configuration and page files into a temporary directory, then
 * drives a ServerProcess, which forks, sends output to files and polls until the port accepts a
 * connection. Fetch and HttpClient share connectFrom and exchange; the plain descriptor helpers
 * give a test control over single bytes and socket buffers instead. Other helpers read /proc for
 * the process's memory, threads and descriptors, or open the SQLite file directly. Waits are
 * polling loops against a steady-clock deadline.
 */
#include "testutil/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <thread>

#include "util/file.h"

namespace parley::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;


// The search resumes after the whole match, so "aa" in "aaaa" is found at 0 and 2 and counts as 2.
// `part` must not be empty, because the position advances by its length.
std::size_t CountOf(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

long MsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start)
          .count());
}

int FreePort(bool any_address) {
  asio::io_context io;
  if (!any_address) {
    // Port 0 lets the kernel choose. The acceptor closes on return, so nothing reserves the port
    // until the server binds it.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
  }
  tcp::acceptor acceptor(io, tcp::v6());
  // Must come before bind: with v6_only off, one IPv6 socket claims the port for IPv4 as well, so
  // a port taken in either family is not handed out.
  acceptor.set_option(asio::ip::v6_only(false));
  acceptor.bind(tcp::endpoint(tcp::v6(), 0));
  return acceptor.local_endpoint().port();
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !ended_) {
    Kill(SIGKILL);
    Wait(5000);
  }
}

bool ServerProcess::Start(const std::vector<std::string>& args,
                          const std::string& cwd) {
  // A new directory for each start, so Stdout and Stderr show the latest run alone.
  out_dir_ = std::make_unique<TempDir>();
  std::string out = out_dir_->File("stdout");
  std::string err = out_dir_->File("stderr");
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // Happens before execv, so a relative program path or file argument is resolved against `cwd`.
    // The output files were opened earlier and are not affected.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, so the first argument must be a path to the binary. It returns
    // only on failure; _exit then ends the child without running the exit handlers or flushing the
    // stdio buffers it inherited from the test. The parent has already returned true by then and
    // sees the failure as status 127.
    execv(argv[0], argv.data());
    _exit(127);
  }
  ended_ = false;
  return true;
}

// Tries a fresh socket every 20 ms. A refused connection is normal while the server is still
// starting, so only the end of the process or the deadline makes this give up.
bool ServerProcess::WaitForPort(int port, int ms, const char* host) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    asio::io_context io;
    tcp::socket s(io);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address(host),
                            static_cast<unsigned short>(port)),
              ec);
    if (!ec) return true;
    int st;
    // A child can be reaped only once, so its status is stored here for a later Wait to return.
    // Without this check a server that fails at start-up would cost the full `ms`.
    if (!ended_ && waitpid(pid_, &st, WNOHANG) == pid_) {
      ended_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Polls with WNOHANG so that the wait can be bounded, and checks the child before the deadline, so
// even `ms` 0 looks once. Exit code 3 gives 3, while death by SIGKILL (9) gives 128 + 9 = 137; -1
// is therefore left to mean still running.
int ServerProcess::Wait(int ms) {
  if (ended_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      ended_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ServerProcess::Kill(int signal) {
  // Both conditions matter: kill with pid -1 would signal every process the user may signal, and
  // the pid of a reaped child may already belong to another process.
  if (pid_ > 0 && !ended_) ::kill(pid_, signal);
}

std::string ServerProcess::Stdout() const {
  return out_dir_ ? ReadWholeFile(out_dir_->File("stdout")) : "";
}

std::string ServerProcess::Stderr() const {
  return out_dir_ ? ReadWholeFile(out_dir_->File("stderr")) : "";
}

RunResult RunBinary(const std::vector<std::string>& args,
                    const std::string& cwd, int ms) {
  ServerProcess p;
  RunResult result;
  if (!p.Start(args, cwd)) return result;
  result.status = p.Wait(ms);
  // Negative means the time ran out. The process is killed and reaped before its files are read,
  // so the output is complete up to that point; the status stays -1 rather than becoming 137.
  if (result.status < 0) {
    p.Kill(SIGKILL);
    p.Wait(5000);
  }
  result.out = p.Stdout();
  result.err = p.Stderr();
  return result;
}

// An empty `ip_address` means the server listens on all addresses, so the port is then sought on
// both families. `server_extra_json` and `paths_extra_json` follow an existing member and must
// start with a comma when not empty; `options_json` stands alone in its object and must not.
TestServer::TestServer(std::string options_json, std::string server_extra_json,
                       std::string ip_address, std::string paths_extra_json) {
  port_ = FreePort(ip_address.empty());
  ipv6_ = ip_address == "[::1]";
  WriteFile(dir_.File("index.html"), "<!doctype html><title>chat</title>\n");
  WriteFile(dir_.File("root.js"), "console.log('chat');\n");
  WriteFile(dir_.File("root.css"), "body { margin: 0; }\n");
  WriteFile(dir_.File("messages.html"), "<html><body>{{body}}</body></html>\n");
  // A port found free can be taken by another test's client before the
  // server binds it: then try another one.
  for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
    if (attempt > 0) {
      // The output is that of the attempt that just failed. Only a port conflict is worth another
      // port; a rejected configuration, for example, would fail the same way again, so the loop
      // ends with ok_ false.
      if (process_.Stdout().find("address already in use") ==
          std::string::npos) {
        break;
      }
      port_ = FreePort(ip_address.empty());
    }
    std::string config = "{\"server\": {\"ipAddress\": \"" + ip_address +
                         "\", \"port\": " + std::to_string(port_) +
                         server_extra_json +
                         "}, \"paths\": {\"databasePath\": \"chat.db\", "
                         "\"indexHtmlPath\": \"index.html\", "
                         "\"indexJsPath\": \"root.js\", "
                         "\"indexCssPath\": \"root.css\", "
                         "\"messagesHtmlPath\": \"messages.html\"" +
                         paths_extra_json + "}, "
                         "\"options\": {" +
                         options_json + "}}";
    WriteFile(dir_.File("config.json"), config);
    ok_ = start();
  }
}

TestServer::~TestServer() {
  process_.Kill(SIGKILL);
  process_.Wait(5000);
}

bool TestServer::start() {
  // The working directory is the temporary one, which is what makes the relative paths in
  // config.json, chat.db among them, resolve there.
  if (!process_.Start({PARLEY_BINARY, "config.json"}, dir_.path())) return false;
  return process_.WaitForPort(port_, 20000, ipv6_ ? "::1" : "127.0.0.1");
}

bool TestServer::Restart() {
  // SIGKILL gives the server no chance to shut down in order, so the new process finds the
  // database as a crash would leave it. Waiting for the old process first releases its port for
  // the new one.
  process_.Kill(SIGKILL);
  process_.Wait(5000);
  ok_ = start();
  return ok_;
}

namespace {

// Connects to the server on 127.0.0.1 from `source_ip`, or on ::1 when the
// source is "::1".
bool connectFrom(tcp::socket& s, int port, std::string_view source_ip) {
  beast::error_code ec;
  const bool v6 = source_ip.find(':') != std::string_view::npos;
  s.open(v6 ? tcp::v6() : tcp::v4(), ec);
  if (ec) return false;
  // Binding to port 0 fixes only the source address, which is what the server sees as the
  // client's, and leaves the port to the kernel.
  s.bind(tcp::endpoint(asio::ip::make_address(std::string(source_ip)), 0), ec);
  if (ec) return false;
  s.connect(tcp::endpoint(asio::ip::make_address(v6 ? "::1" : "127.0.0.1"),
                          static_cast<unsigned short>(port)),
            ec);
  return !ec;
}

// Sends one request written out by hand and parses one reply. On failure `ok` stays false, and the
// status stays 0. `buffer` must live as long as the connection, since the parser may read past
// this reply into bytes that belong to the next.
HttpReply exchange(tcp::socket& s, beast::flat_buffer& buffer,
                   std::string_view method, std::string_view target,
                   std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   int version, bool close) {
  HttpReply reply;
  std::string req = std::string(method) + " " + std::string(target) +
                    (version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  req += "Host: 127.0.0.1\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    req += name + ": " + value + "\r\n";
    if (beast::iequals(name, "Content-Length") ||
        beast::iequals(name, "Transfer-Encoding")) {
      has_length = true;
    }
  }
  // A length is added even for an empty body with these methods, so the server sees
  // "Content-Length: 0". A caller who passes Content-Length or Transfer-Encoding takes over the
  // framing, and `body` is then sent exactly as given.
  if (!has_length && (!body.empty() || method == "PUT" || method == "POST" ||
                      method == "DELETE")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (close) req += "Connection: close\r\n";
  req += "\r\n";
  req += body;
  beast::error_code ec;
  asio::write(s, asio::buffer(req), ec);
  if (ec) return reply;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(boost::none);
  // A reply to HEAD may announce a length with no body after it; without the skip the read would
  // wait for bytes that do not come.
  if (method == "HEAD") parser.skip(true);
  beast::http::read(s, buffer, parser, ec);
  if (ec) return reply;
  auto& res = parser.get();
  reply.status = res.result_int();
  for (const auto& f : res) reply.header.Add(f.name_string(), f.value());
  reply.body = std::move(res.body());
  reply.ok = true;
  return reply;
}

}  // namespace

HttpReply Fetch(int port, std::string_view method, std::string_view target,
                std::string_view body,
                const std::vector<std::pair<std::string, std::string>>& headers,
                std::string_view source_ip) {
  asio::io_context io;
  tcp::socket s(io);
  if (!connectFrom(s, port, source_ip)) return {};
  beast::flat_buffer buffer;
  return exchange(s, buffer, method, target, body, headers, 11, true);
}

std::string RawExchange(int port, std::string_view bytes,
                        std::string_view source_ip, int ms) {
  asio::io_context io;
  tcp::socket s(io);
  if (!connectFrom(s, port, source_ip)) return {};
  beast::error_code ec;
  // A write error does not end the exchange: the server may answer and close before it has taken
  // all the bytes, so reading is still tried.
  asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// `io` is declared before `socket` so that it is built first and destroyed last, as the socket
// depends on it.
struct HttpClient::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
  bool connected = false;
};

HttpClient::HttpClient(int port, std::string_view source_ip)
    : impl_(std::make_unique<Impl>()) {
  impl_->connected = connectFrom(impl_->socket, port, source_ip);
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
HttpClient::~HttpClient() = default;

bool HttpClient::connected() const { return impl_->connected; }

HttpReply HttpClient::Send(
    std::string_view method, std::string_view target, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& headers,
    int version) {
  return exchange(impl_->socket, impl_->buffer, method, target, body, headers,
                  version, false);
}

long ProcStatusValue(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon keeps a field from matching a longer name that begins the same way. strtol then
  // skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
  }
  return -1;
}

int OpenFdCount(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it(
      "/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  // For the caller's own pid the count includes the descriptor that reads this directory.
  int count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++count;
  }
  return count;
}

std::set<long> ThreadIds(pid_t pid) {
  std::set<long> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(
      "/proc/" + std::to_string(pid) + "/task", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ids.insert(std::strtol(it->path().filename().c_str(), nullptr, 10));
  }
  return ids;
}

// The first reading is taken before the deadline is looked at, so a real value comes back even for
// `ms` 0. A process that has gone reads as -1, which ends the wait at once for any limit of 0 or
// more.
long WaitForStatusAtMost(pid_t pid, std::string_view field, long limit,
                         int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  long value = ProcStatusValue(pid, field);
  while (value > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    value = ProcStatusValue(pid, field);
  }
  return value;
}

HeldWriteLock::HeldWriteLock(const std::string& db_path) {
  if (sqlite3_open(db_path.c_str(), &db_) != SQLITE_OK) return;
  // IMMEDIATE takes the write lock at BEGIN instead of at the first write. No busy timeout is set,
  // so if another writer has the lock this fails at once and held() is false. The messages table
  // must already exist.
  held_ = sqlite3_exec(db_,
                       "BEGIN IMMEDIATE; INSERT INTO messages (ip_address, "
                       "content) VALUES ('elsewhere', 'held');",
                       nullptr, nullptr, nullptr) == SQLITE_OK;
}

HeldWriteLock::~HeldWriteLock() {
  Release();
  sqlite3_close(db_);
}

void HeldWriteLock::Release() {
  // Rolling back keeps the inserted row out of the database. Clearing held_ makes a second call,
  // such as the destructor's, do nothing.
  if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  held_ = false;
}

std::string QueryDatabase(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  // Opened without the create flag, so a missing file gives an error text rather than a new empty
  // database.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    out = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  // Compiles the first statement of `sql` only. Rows (1, a) and (2, NULL) come back as "1|a" and
  // "2|NULL", each ended by a newline.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) out += "|";
        const unsigned char* t = sqlite3_column_text(stmt, i);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out += "\n";
    }
    // An error partway replaces the rows gathered so far. The message is copied before finalize
    // and close, as it belongs to the connection.
    if (rc != SQLITE_DONE) out = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
  } else {
    out = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  return out;
}

int ConnectSocket(int port, std::string_view source_ip, int receive_buffer) {
  // Close-on-exec keeps the descriptor out of servers started later; a copy held there would keep
  // the connection open after the test closes its own.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    // Set before connect because TCP settles its window scaling during the handshake. A small
    // buffer makes the server's sends back up sooner when the test does not read.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
               sizeof receive_buffer);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, std::string(source_ip).c_str(), &local.sin_addr) != 1 ||
      inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ReadReply(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  // npos means the end of the headers has not been seen, so the total size is still unknown.
  std::size_t want = std::string::npos;
  char buf[4096];
  while (want == std::string::npos || reply.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    reply.append(buf, static_cast<std::size_t>(n));
    if (want != std::string::npos) continue;
    std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t length = 0;
    std::size_t at = reply.find("Content-Length: ");
    if (at != std::string::npos && at < end) {
      // 16 is the length of "Content-Length: ", which is matched in exactly this spelling and only
      // before the blank line. Without it the reply is taken to end with its headers.
      length = std::strtoul(reply.c_str() + at + 16, nullptr, 10);
    }
    // With the blank line found at 50 and a length of 10, the reply is whole at 50 + 4 + 10 = 64
    // bytes. Body bytes that arrived along with the headers are already counted in reply.size().
    want = end + 4 + length;
  }
  return reply;
}

long ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  // The stream buffers the write, so a refusal by the kernel shows only once close flushes it; the
  // check must come after.
  out.close();
  if (!out) return -1;
  return ProcStatusValue(pid, "VmHWM");
}

bool ClosedWithin(int fd, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Slices of 100 ms bring the loop back to its deadline while the peer is silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
    // Data is dropped and the wait goes on.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

}  // namespace parley::test
