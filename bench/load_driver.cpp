// The load driver of the benchmark run: an HTTP/1.1 client on Boost.Asio
// that drives a server on a loopback port and prints what it measured as
// "key=value" lines on standard output, for scripts/bench.sh to read.
//
// Modes (first argument):
//   closed   N keep-alive connections, each sending one request after the
//            other for --seconds; prints the request rate and latencies.
//   once     one request per source address, each on its own connection
//            (registering names, pinging); fails on any status >= 400.
//   browsers N simulated browsers, each on one keep-alive connection,
//            polling --path every --period-ms and --path2 every
//            --period2-ms, for --seconds; prints latencies and, with
//            --pid, the server's CPU use.
//   idle     opens N connections, sends one request on each and keeps them
//            open; with --pid prints the server's resident memory before
//            and after.
//   wait     waits until --port accepts connections (at most --seconds).
//   freeport prints a free TCP port on 127.0.0.1.
//
// Source addresses: --sources A.B.C.D/N gives N consecutive addresses from
// A.B.C.D (only loopback addresses are accepted); connection i binds
// address i mod N. Every loop is bounded by --seconds; the process also
// stops itself after --seconds plus 30.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string sources = "127.0.0.2/1";
  int connections = 1;
  int threads = 4;
  double seconds = 5;
  std::string method = "GET";
  std::string path = "/";
  std::string body;  // "%d" is replaced by the source index in "once"
  std::vector<std::string> headers;
  std::string path2;
  int period_ms = 1000;
  int period2_ms = 3000;
  int pid = 0;
  int expect_status = 0;  // 0: any status below 400 counts as success
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "load_driver: %s\n", why);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  if (argc < 2) usage("mode missing");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("value missing");
      return argv[++i];
    };
    if (a == "--host") o.host = value();
    else if (a == "--port") o.port = std::atoi(value().c_str());
    else if (a == "--sources") o.sources = value();
    else if (a == "--connections") o.connections = std::atoi(value().c_str());
    else if (a == "--threads") o.threads = std::atoi(value().c_str());
    else if (a == "--seconds") o.seconds = std::atof(value().c_str());
    else if (a == "--method") o.method = value();
    else if (a == "--path") o.path = value();
    else if (a == "--body") o.body = value();
    else if (a == "--header") o.headers.push_back(value());
    else if (a == "--path2") o.path2 = value();
    else if (a == "--period-ms") o.period_ms = std::atoi(value().c_str());
    else if (a == "--period2-ms") o.period2_ms = std::atoi(value().c_str());
    else if (a == "--pid") o.pid = std::atoi(value().c_str());
    else if (a == "--expect-status") o.expect_status = std::atoi(value().c_str());
    else usage("unknown option");
  }
  if (o.connections < 1 || o.threads < 1 || o.seconds <= 0) usage("range");
  return o;
}

std::vector<asio::ip::address_v4> parseSources(const std::string& range) {
  std::size_t slash = range.find('/');
  std::string first = range.substr(0, slash);
  int count = slash == std::string::npos ? 1 : std::atoi(range.c_str() + slash + 1);
  boost::system::error_code ec;
  asio::ip::address_v4 base = asio::ip::make_address_v4(first, ec);
  if (ec || count < 1) usage("bad --sources");
  std::vector<asio::ip::address_v4> out;
  for (int i = 0; i < count; ++i) {
    asio::ip::address_v4 a(base.to_uint() + static_cast<unsigned>(i));
    if ((a.to_uint() >> 24) != 127) usage("--sources must stay in 127.0.0.0/8");
    out.push_back(a);
  }
  return out;
}

std::string requestText(const Options& o, std::string_view method,
                        std::string_view path, std::string_view body) {
  std::string r;
  r += method;
  r += ' ';
  r += path;
  r += " HTTP/1.1\r\nHost: ";
  r += o.host;
  r += "\r\nUser-Agent: parley-bench\r\n";
  for (const std::string& h : o.headers) {
    r += h;
    r += "\r\n";
  }
  if (!body.empty() || method == "PUT" || method == "POST") {
    r += "Content-Type: application/json\r\nContent-Length: ";
    r += std::to_string(body.size());
    r += "\r\n";
  }
  r += "\r\n";
  r += body;
  return r;
}

bool iequalsPrefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// What the reader found of one reply: its status and the bytes it takes up
// (header and body), or 0 when more bytes are needed.
struct ReplyScan {
  int status = 0;
  std::size_t total = 0;
  bool close = false;
  bool bad = false;
};

ReplyScan scanReply(std::string_view data) {
  ReplyScan scan;
  std::size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return scan;
  std::string_view head = data.substr(0, end + 2);
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) {
    scan.bad = true;
    return scan;
  }
  scan.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  std::size_t length = 0;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next - pos - 2);
    if (iequalsPrefix(line, "content-length:")) {
      length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
    } else if (iequalsPrefix(line, "connection:") &&
               line.find("close") != std::string_view::npos) {
      scan.close = true;
    } else if (iequalsPrefix(line, "transfer-encoding:")) {
      scan.bad = true;  // neither server under test chunks its replies
    }
    pos = next;
  }
  if (data.size() < end + 4 + length) return scan;
  scan.total = end + 4 + length;
  return scan;
}

// Latencies in microseconds and counts of one connection; merged at the end.
struct Tally {
  std::vector<double> latency_us;
  long ok = 0;
  long failed = 0;
  long reconnects = 0;
};

struct Summary {
  long ok = 0, failed = 0, reconnects = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
};

Summary summarize(std::vector<Tally>& tallies) {
  Summary s;
  std::vector<double> all;
  for (Tally& t : tallies) {
    s.ok += t.ok;
    s.failed += t.failed;
    s.reconnects += t.reconnects;
    all.insert(all.end(), t.latency_us.begin(), t.latency_us.end());
  }
  if (all.empty()) return s;
  std::sort(all.begin(), all.end());
  auto at = [&](double q) {
    return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))] / 1000.0;
  };
  s.p50 = at(0.50);
  s.p90 = at(0.90);
  s.p99 = at(0.99);
  s.max = all.back() / 1000.0;
  double sum = 0;
  for (double v : all) sum += v;
  s.mean = sum / all.size() / 1000.0;
  return s;
}

// One keep-alive connection that sends requests as its owner decides and
// reports each reply through `done`.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Done = std::function<void(bool ok, int status)>;

  Connection(asio::io_context& io, tcp::endpoint server,
             asio::ip::address_v4 source)
      : socket_(io), server_(server), source_(source) {}

  // Sends `request` (connecting first when not connected) and calls `done`
  // once the whole reply has arrived or the exchange failed.
  void Exchange(const std::string* request, Done done) {
    request_ = request;
    done_ = std::move(done);
    if (!socket_.is_open()) {
      connect();
    } else {
      write();
    }
  }

  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  bool reconnected = false;

 private:
  void connect() {
    boost::system::error_code ec;
    socket_.open(tcp::v4(), ec);
    if (!ec) socket_.bind(tcp::endpoint(source_, 0), ec);
    auto self = shared_from_this();
    if (ec) {
      // Reported from the loop, not from inside Exchange.
      asio::post(socket_.get_executor(), [self] { self->finish(false, 0); });
      return;
    }
    reconnected = true;
    socket_.async_connect(server_, [self](boost::system::error_code ec) {
      if (ec) return self->finish(false, 0);
      self->socket_.set_option(tcp::no_delay(true), ec);
      self->write();
    });
  }

  void write() {
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(*request_),
                      [self](boost::system::error_code ec, std::size_t) {
                        if (ec) return self->finish(false, 0);
                        self->used_ = 0;
                        self->expected_ = 0;
                        self->read();
                      });
  }

  void read() {
    // The buffer grows by doubling and is never zero-filled: only the first
    // used_ bytes mean anything.
    if (buffer_.size() - used_ < 16384) {
      buffer_.resize(std::max<std::size_t>(buffer_.size() * 2, 1 << 16));
    }
    auto self = shared_from_this();
    socket_.async_read_some(
        asio::buffer(buffer_.data() + used_, buffer_.size() - used_),
        [self](boost::system::error_code ec, std::size_t n) {
          if (ec) return self->finish(false, 0);
          self->used_ += n;
          std::string_view data(self->buffer_.data(), self->used_);
          if (self->expected_ == 0) {
            ReplyScan scan = scanReply(data);
            if (scan.bad) return self->finish(false, scan.status);
            if (scan.total == 0) return self->read();
            self->expected_ = scan.total;
            self->status_ = scan.status;
            self->close_ = scan.close;
          }
          if (self->used_ < self->expected_) return self->read();
          if (self->close_) self->Close();
          self->finish(true, self->status_);
        });
  }

  void finish(bool ok, int status) {
    if (!ok) Close();
    Done done = std::move(done_);
    done(ok, status);
  }

  tcp::socket socket_;
  tcp::endpoint server_;
  asio::ip::address_v4 source_;
  const std::string* request_ = nullptr;
  std::vector<char> buffer_;
  std::size_t used_ = 0;      // bytes of the reply received so far
  std::size_t expected_ = 0;  // its whole size once the header is in
  int status_ = 0;
  bool close_ = false;
  Done done_;
};

bool statusOk(const Options& o, int status) {
  if (o.expect_status != 0) return status == o.expect_status;
  return status >= 200 && status < 400;
}

// CPU time (user + system) of a process in seconds, from /proc.
double processCpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) {
      stime = std::atof(field.c_str());
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long processRssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

long processThreads(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::atol(line.c_str() + 8);
  }
  return 0;
}

void runThreads(asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& t : pool) t.join();
}

tcp::endpoint serverEndpoint(const Options& o) {
  if (o.port <= 0) usage("--port missing");
  return tcp::endpoint(asio::ip::make_address(o.host),
                       static_cast<unsigned short>(o.port));
}

void print(std::string_view key, double value) {
  std::printf("%.*s=%.6g\n", static_cast<int>(key.size()), key.data(), value);
}

// closed: every connection sends its next request as soon as the last
// reply is in.
int runClosed(const Options& o) {
  asio::io_context io;
  const auto sources = parseSources(o.sources);
  const tcp::endpoint server = serverEndpoint(o);
  const std::string request = requestText(o, o.method, o.path, o.body);
  std::vector<Tally> tallies(o.connections);
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(o.seconds));
  double cpu0 = o.pid ? processCpuSeconds(o.pid) : 0;

  std::vector<std::shared_ptr<Connection>> conns;
  for (int i = 0; i < o.connections; ++i) {
    conns.push_back(std::make_shared<Connection>(io, server, sources[i % sources.size()]));
  }
  std::function<void(int)> next = [&](int i) {
    if (Clock::now() >= end) {
      conns[i]->Close();
      return;
    }
    const Clock::time_point sent = Clock::now();
    conns[i]->Exchange(&request, [&, i, sent](bool ok, int status) {
      Tally& t = tallies[i];
      if (ok && statusOk(o, status)) {
        ++t.ok;
        t.latency_us.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      } else {
        ++t.failed;
        if (!ok) {
          // A broken connection is made anew after a short pause.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      next(i);
    });
  };
  for (int i = 0; i < o.connections; ++i) {
    asio::post(io, [&, i] { next(i); });
  }
  // More threads than connections would only pass each exchange from one
  // thread to another.
  runThreads(io, std::min(o.threads, o.connections));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Summary s = summarize(tallies);
  print("requests", s.ok);
  print("failed", s.failed);
  print("seconds", elapsed);
  print("rps", s.ok / elapsed);
  print("p50_ms", s.p50);
  print("p90_ms", s.p90);
  print("p99_ms", s.p99);
  print("max_ms", s.max);
  print("mean_ms", s.mean);
  if (o.pid) print("cpu_cores", (processCpuSeconds(o.pid) - cpu0) / elapsed);
  return 0;
}

// once: one request per source address, sequentially, each on a fresh
// connection.
int runOnce(const Options& o) {
  const auto sources = parseSources(o.sources);
  const tcp::endpoint server = serverEndpoint(o);
  long failed = 0;
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(o.seconds));
  for (std::size_t i = 0; i < sources.size() && Clock::now() < end; ++i) {
    std::string body = o.body;
    std::size_t mark = body.find("%d");
    if (mark != std::string::npos) body.replace(mark, 2, std::to_string(i));
    const std::string request = requestText(o, o.method, o.path, body);
    asio::io_context io;
    auto conn = std::make_shared<Connection>(io, server, sources[i]);
    bool good = false;
    conn->Exchange(&request, [&](bool ok, int status) {
      good = ok && statusOk(o, status);
      conn->Close();
    });
    io.run();
    if (!good) ++failed;
  }
  print("sent", static_cast<double>(sources.size()));
  print("failed", failed);
  return failed == 0 ? 0 : 1;
}

// browsers: each browser polls two paths on its own schedule; latency is
// taken from the moment a request was due, so a slow reply delays the
// browser's next request and shows in the figures.
int runBrowsers(const Options& o) {
  asio::io_context io;
  const auto sources = parseSources(o.sources);
  const tcp::endpoint server = serverEndpoint(o);
  const std::string req1 = requestText(o, "GET", o.path, "");
  const std::string req2 = requestText(o, "GET", o.path2.empty() ? o.path : o.path2, "");
  const int n = o.connections;
  std::vector<Tally> tallies(n);
  struct Browser {
    std::shared_ptr<Connection> conn;
    std::unique_ptr<asio::steady_timer> timer;
    Clock::time_point due1, due2;
  };
  std::vector<Browser> browsers(n);
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(o.seconds));
  std::mt19937 rng(42);
  const auto p1 = std::chrono::milliseconds(o.period_ms);
  const auto p2 = std::chrono::milliseconds(o.period2_ms);
  for (int i = 0; i < n; ++i) {
    Browser& b = browsers[i];
    b.conn = std::make_shared<Connection>(io, server, sources[i % sources.size()]);
    b.timer = std::make_unique<asio::steady_timer>(io);
    // Spread the browsers' phases over one period.
    b.due1 = start + std::chrono::milliseconds(rng() % o.period_ms);
    b.due2 = start + std::chrono::milliseconds(rng() % o.period2_ms);
  }
  const double cpu0 = o.pid ? processCpuSeconds(o.pid) : 0;
  std::function<void(int)> schedule = [&](int i) {
    Browser& b = browsers[i];
    const bool first = b.due1 <= b.due2;
    const Clock::time_point due = first ? b.due1 : b.due2;
    if (due >= end) {
      b.conn->Close();
      return;
    }
    b.timer->expires_at(due);
    b.timer->async_wait([&, i, first, due](boost::system::error_code) {
      Browser& b = browsers[i];
      if (first) b.due1 += p1; else b.due2 += p2;
      b.conn->Exchange(first ? &req1 : &req2, [&, i, due](bool ok, int status) {
        Tally& t = tallies[i];
        if (ok && statusOk(o, status)) {
          ++t.ok;
          t.latency_us.push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - due).count());
        } else {
          ++t.failed;
        }
        schedule(i);
      });
    });
  };
  for (int i = 0; i < n; ++i) schedule(i);
  runThreads(io, o.threads);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Summary s = summarize(tallies);
  print("requests", s.ok);
  print("failed", s.failed);
  print("rps", s.ok / elapsed);
  print("p50_ms", s.p50);
  print("p99_ms", s.p99);
  print("max_ms", s.max);
  if (o.pid) print("cpu_cores", (processCpuSeconds(o.pid) - cpu0) / elapsed);
  return 0;
}

// idle: N connections each served one request, then left open and quiet.
int runIdle(const Options& o) {
  asio::io_context io;
  const auto sources = parseSources(o.sources);
  const tcp::endpoint server = serverEndpoint(o);
  const std::string request = requestText(o, o.method, o.path, o.body);
  const int n = o.connections;
  // Threads of connections closed just before may still be ending: wait
  // (10 s at most) until the server's thread count has stayed put for a
  // second.
  for (int i = 0, still = 0; o.pid && i < 100 && still < 10; ++i) {
    const long before = processThreads(o.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    still = processThreads(o.pid) == before ? still + 1 : 0;
  }
  const long rss0 = o.pid ? processRssKiB(o.pid) : 0;
  const long threads0 = o.pid ? processThreads(o.pid) : 0;
  std::vector<std::shared_ptr<Connection>> conns;
  std::atomic<long> good{0}, bad{0};
  for (int i = 0; i < n; ++i) {
    conns.push_back(std::make_shared<Connection>(io, server, sources[i % sources.size()]));
    conns.back()->Exchange(&request, [&](bool ok, int status) {
      (ok && statusOk(o, status) ? good : bad)++;
    });
  }
  runThreads(io, o.threads);
  // Wait (10 s at most) until the server runs a thread for every
  // connection, then let the threads settle into their waits.
  for (int i = 0; o.pid && i < 100 && processThreads(o.pid) < threads0 + good; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss1 = o.pid ? processRssKiB(o.pid) : 0;
  const long threads1 = o.pid ? processThreads(o.pid) : 0;
  print("connections", good.load());
  print("failed", bad.load());
  if (o.pid) {
    print("rss_before_kib", rss0);
    print("rss_after_kib", rss1);
    print("threads_added", threads1 - threads0);
    print("kib_per_connection", good > 0 ? double(rss1 - rss0) / good : 0);
  }
  for (auto& c : conns) c->Close();
  return bad == 0 ? 0 : 1;
}

int runWait(const Options& o) {
  const tcp::endpoint server = serverEndpoint(o);
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(o.seconds));
  while (Clock::now() < end) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(server, ec);
    if (!ec) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 1;
}

int runFreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("%d\n", a.local_endpoint().port());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  // Bounded whatever happens: the alarm ends a run that hangs.
  alarm(static_cast<unsigned>(o.seconds) + 30);
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (o.mode == "closed") return runClosed(o);
  if (o.mode == "once") return runOnce(o);
  if (o.mode == "browsers") return runBrowsers(o);
  if (o.mode == "idle") return runIdle(o);
  if (o.mode == "wait") return runWait(o);
  if (o.mode == "freeport") return runFreePort();
  usage("unknown mode");
}
