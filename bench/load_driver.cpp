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
//   pages    N simulated browsers that behave as the shipped page does
//            (deploy/root.js): see runPages.
//   presence N present clients behind one trusted proxy: see runPresence.
//   changed  on one connection, a change (--method --path2 --body, e.g. a
//            post) and then a read of --path, again and again for
//            --seconds; prints the latencies of the reads alone: the
//            first read after each change.
//   wait     waits until --port accepts connections (at most --seconds).
//   freeport prints a free TCP port on 127.0.0.1.
//
// Source addresses: --sources A.B.C.D/N gives N consecutive addresses from
// A.B.C.D (only loopback addresses are accepted); connection i binds
// address i mod N. Every loop is bounded by --seconds (after --warmup);
// the process also stops itself after --warmup and --seconds plus 120.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <zlib.h>

#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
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
  // pages and presence modes
  bool gzip = true;
  double registered = 0.1;   // share of the browsers with a name
  double hidden = 0;         // share of hidden tabs
  double post_rate = 1;      // posts per second, in all
  double warmup = 10;        // seconds before the measurement
  double ramp = 5;           // seconds over which the browsers arrive
  std::string static_dir;    // the anchor's files: the count is rewritten here
  std::string forwarded;     // presence: X-Forwarded-For clients A.B.C.D/N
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
    else if (a == "--gzip") o.gzip = std::atoi(value().c_str()) != 0;
    else if (a == "--registered") o.registered = std::atof(value().c_str());
    else if (a == "--hidden") o.hidden = std::atof(value().c_str());
    else if (a == "--post-rate") o.post_rate = std::atof(value().c_str());
    else if (a == "--warmup") o.warmup = std::atof(value().c_str());
    else if (a == "--ramp") o.ramp = std::atof(value().c_str());
    else if (a == "--static-dir") o.static_dir = value();
    else if (a == "--forwarded") o.forwarded = value();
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
  std::size_t head = 0;   // the header's bytes, with its blank line
  std::size_t total = 0;
  bool close = false;
  bool bad = false;
  bool chunked = false;   // total is then unknown until the last chunk
};

// The end of a chunked body that begins at `from` in `data` (nginx chunks
// what it compresses as it goes): the offset past its last chunk and
// trailer, 0 while more bytes are needed, npos when it is no chunked body.
std::size_t chunkedEnd(std::string_view data, std::size_t from) {
  std::size_t pos = from;
  for (;;) {
    const std::size_t line_end = data.find("\r\n", pos);
    if (line_end == std::string_view::npos) return 0;
    char* end = nullptr;
    const std::string line(data.substr(pos, line_end - pos));
    const unsigned long long size = std::strtoull(line.c_str(), &end, 16);
    if (end == line.c_str()) return std::string_view::npos;
    pos = line_end + 2;
    if (size == 0) {
      // No trailer fields from the servers under test: the blank line.
      if (data.size() < pos + 2) return 0;
      return data.substr(pos, 2) == "\r\n" ? pos + 2 : std::string_view::npos;
    }
    if (data.size() < pos + size + 2) return 0;
    pos += size + 2;
  }
}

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
      if (line.find("chunked") == std::string_view::npos) scan.bad = true;
      scan.chunked = true;
    }
    pos = next;
  }
  scan.head = end + 4;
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

  // The body of the reply just read, as far as it was kept (its first
  // bytes, up to 16 KiB of the whole reply). Valid during the done
  // callback.
  std::string_view body() const {
    const std::size_t end = std::min(expected_, std::min(used_, buffer_.size()));
    if (end <= head_) return {};
    return std::string_view(buffer_.data() + head_, end - head_);
  }
  // The whole body's size.
  std::size_t body_size() const { return expected_ > head_ ? expected_ - head_ : 0; }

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
    // The buffer grows by doubling up to kKept bytes and is never
    // zero-filled: only the first used_ bytes mean anything. Past kKept, a
    // reply's bytes are counted and dropped into the thread's scratch.
    auto self = shared_from_this();
    asio::mutable_buffer into;
    if (expected_ != 0 && used_ >= kKept) {
      into = asio::buffer(scratch(), kScratch);
    } else {
      if (buffer_.size() - used_ < 16384 && buffer_.size() < kKept) {
        buffer_.resize(std::max<std::size_t>(buffer_.size() * 2, 1 << 14));
      }
      into = asio::buffer(buffer_.data() + used_, buffer_.size() - used_);
    }
    socket_.async_read_some(
        into, [self](boost::system::error_code ec, std::size_t n) {
          if (ec) return self->finish(false, 0);
          self->used_ += n;
          if (self->expected_ == 0) {
            std::string_view data(self->buffer_.data(), self->used_);
            ReplyScan scan = scanReply(data);
            if (scan.bad) return self->finish(false, scan.status);
            if (scan.total == 0) {
              if (self->used_ >= self->buffer_.size() && self->buffer_.size() >= kKept) {
                return self->finish(false, 0);  // a head this long is no reply
              }
              return self->read();
            }
            self->expected_ = scan.total;
            self->head_ = scan.head;
            self->status_ = scan.status;
            self->close_ = scan.close;
            self->chunked_ = scan.chunked;
          }
          if (self->chunked_) {
            // Chunked replies are kept whole, so they must fit the buffer.
            const std::size_t end = chunkedEnd(
                std::string_view(self->buffer_.data(), self->used_), self->head_);
            if (end == std::string_view::npos) return self->finish(false, 0);
            if (end == 0) {
              if (self->used_ >= kKept) return self->finish(false, 0);
              return self->read();
            }
            if (end != self->used_) return self->finish(false, 0);
            self->expected_ = end;
          }
          if (self->used_ < self->expected_) return self->read();
          if (self->used_ > self->expected_) return self->finish(false, 0);
          if (self->close_) self->Close();
          self->finish(true, self->status_);
        });
  }

  static constexpr std::size_t kKept = 1 << 14;
  static constexpr std::size_t kScratch = 1 << 18;
  static char* scratch() {
    thread_local std::vector<char> bytes(kScratch);
    return bytes.data();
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
  std::size_t head_ = 0;      // the size of its header
  int status_ = 0;
  bool close_ = false;
  bool chunked_ = false;
  Done done_;
};

bool statusOk(const Options& o, int status) {
  if (o.expect_status != 0) return status == o.expect_status;
  return status >= 200 && status < 400;
}

// The CPU time (user + system, in clock ticks) and the parent of one
// process, from /proc; false when it is gone.
bool processTicks(int pid, double* ticks, int* parent) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 4) *parent = std::atoi(field.c_str());
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) {
      stime = std::atof(field.c_str());
      break;
    }
  }
  *ticks = utime + stime;
  return true;
}

// CPU time (user + system) in seconds of a process and of its children
// (nginx's workers under their master), from /proc.
double processCpuSeconds(int pid) {
  double total = 0, ticks = 0;
  int parent = 0;
  if (processTicks(pid, &ticks, &parent)) total += ticks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int child = std::atoi(name.c_str());
    if (child != pid && processTicks(child, &ticks, &parent) && parent == pid) total += ticks;
  }
  return total / static_cast<double>(sysconf(_SC_CLK_TCK));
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

// The time a process's threads have spent waiting on a run queue, ready
// to run but not running, in seconds: the sum over its threads of the
// second field of their schedstat.
double processRunqueueSeconds(int pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    unsigned long long running = 0, waiting = 0;
    if (f >> running >> waiting) total += static_cast<double>(waiting) / 1e9;
  }
  return total;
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

// changed: a change, then the read that follows it, on one connection.
int runChanged(const Options& o) {
  asio::io_context io;
  const auto sources = parseSources(o.sources);
  const tcp::endpoint server = serverEndpoint(o);
  if (o.path2.empty()) usage("--path2 (the change) missing");
  const std::string change = requestText(o, o.method, o.path2, o.body);
  const std::string read = requestText(o, "GET", o.path, "");
  std::vector<Tally> tallies(1);
  long change_failed = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(o.seconds));
  auto conn = std::make_shared<Connection>(io, server, sources[0]);
  std::function<void()> next = [&] {
    if (Clock::now() >= end) return conn->Close();
    conn->Exchange(&change, [&](bool ok, int status) {
      if (!ok || !statusOk(o, status)) ++change_failed;
      const Clock::time_point sent = Clock::now();
      conn->Exchange(&read, [&, sent](bool ok, int status) {
        Tally& t = tallies[0];
        if (ok && status >= 200 && status < 400) {
          ++t.ok;
          t.latency_us.push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        } else {
          ++t.failed;
        }
        next();
      });
    });
  };
  asio::post(io, next);
  io.run();
  Summary s = summarize(tallies);
  print("requests", s.ok);
  print("failed", s.failed);
  print("changes_failed", change_failed);
  print("p50_ms", s.p50);
  print("p90_ms", s.p90);
  print("p99_ms", s.p99);
  print("mean_ms", s.mean);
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

// ---- pages: simulated browsers -------------------------------------------
//
// Each browser is one visible (or, for --hidden of them, hidden) tab of
// the shipped page, on a keep-alive connection of its own from its own
// 127.x address, asking with Accept-Encoding: gzip (unless --gzip 0). It
// loads the page (/, /root.js, /root.css, /messages, /username/status),
// and then runs the page's two loops, each waiting its delay after its
// work is done:
//   the message loop, every 1 s (hidden: 5 s): GET /messages when the list
//     is 10 s old (visible tabs only), else GET /messages/length and, when
//     the count differs from the list shown, GET /messages;
//   the presence loop, every 4 s: GET /users (hidden: POST /ping, every
//     5 s).
// A fetch of the list while one runs is made once more right after it, as
// the page's refreshList does. --registered of the browsers have a name
// (given before the measurement, each with one of eight zones); posts come
// from them at --post-rate per second in all, each followed by a fetch of
// the list. The browsers arrive over --ramp seconds; what is due in the
// first --warmup seconds is not counted. The count shown is taken from the
// count reply that made the page fetch the list (the driver does not parse
// pages). A request's time runs from when the page would issue it to its
// reply's last byte, so waiting behind the browser's own other request on
// its one connection counts too.
//
// With --static-dir (the anchor, nginx serving files), every answered post
// rewrites the count's files there (messages/length and its .gz), so that
// the browsers see the count move as they would on the server.
//
// Prints, per kind of request and for all: count, p50, p99 and max in ms,
// failed and unanswered requests; with --pid the server's CPU seconds per
// second over the measurement, its threads and resident memory halfway
// through it and the time its threads waited for a core; and the driver's
// own CPU.

enum PageRequest {
  kFile,
  kList,
  kCount,
  kUsers,
  kPing,
  kPost,
  kStatus,
  kSetup,
  kRequestKinds
};
const char* const kRequestNames[kRequestKinds] = {
    "files", "messages", "length", "users", "ping", "post", "status", "setup"};

struct Sample {
  std::uint8_t kind;
  float ms;
};

struct PageTexts {
  std::string root, js, css, list, count, users, ping, status, post;
};

PageTexts pageTexts(const Options& o) {
  Options g = o;
  if (o.gzip) g.headers.push_back("Accept-Encoding: gzip, deflate, br");
  PageTexts t;
  t.root = requestText(g, "GET", "/", "");
  t.js = requestText(g, "GET", "/root.js", "");
  t.css = requestText(g, "GET", "/root.css", "");
  t.list = requestText(g, "GET", "/messages", "");
  t.count = requestText(g, "GET", "/messages/length", "");
  t.users = requestText(g, "GET", "/users", "");
  t.ping = requestText(g, "POST", "/ping", "");
  t.status = requestText(g, "GET", "/username/status", "");
  t.post = requestText(g, "PUT", "/messages",
                       "{\"message\":\"A message from one of the browsers of the "
                       "bench, about as long as a chat line.\"}");
  return t;
}

// The number in a count reply, plain or compressed; -1 when unreadable.
long countOf(std::string_view body) {
  std::string plain;
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
      static_cast<unsigned char>(body[1]) == 0x8b) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return -1;
    char out[256];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    inflate(&z, Z_FINISH);
    plain.assign(out, sizeof out - z.avail_out);
    inflateEnd(&z);
    body = plain;
  }
  const std::size_t colon = body.find(':');
  if (colon == std::string_view::npos) return -1;
  return std::atol(std::string(body.substr(colon + 1)).c_str());
}

// Writes the anchor's count files for `count` messages.
void writeStaticCount(const std::string& dir, long count) {
  const std::string text = "{\"length\":" + std::to_string(count) + "}\n";
  std::string gz;
  {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    char out[256];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    deflate(&z, Z_FINISH);
    gz.assign(out, sizeof out - z.avail_out);
    deflateEnd(&z);
  }
  for (const auto& [name, bytes] :
       {std::pair<std::string, std::string>{"length", text}, {"length.gz", gz}}) {
    const std::string path = dir + "/messages/" + name;
    std::ofstream(path + ".tmp", std::ios::binary) << bytes;
    std::rename((path + ".tmp").c_str(), path.c_str());
  }
}

// The browsers of one thread: an io_context of their own, run by that
// thread alone, so that a browser's timers and its connection never run at
// once.
class BrowserGroup {
 public:
  BrowserGroup(const Options& o, const PageTexts& texts, tcp::endpoint server,
               std::atomic<long>* posted)
      : o_(o), texts_(texts), server_(server), posted_(posted),
        post_timer_(io_) {}

  void Add(int index, asio::ip::address_v4 source, bool registered, bool hidden,
           std::string setup1, std::string setup2) {
    auto b = std::make_unique<Browser>(io_);
    b->index = index;
    b->conn = std::make_shared<Connection>(io_, server_, source);
    b->registered = registered;
    b->hidden = hidden;
    b->setup1 = std::move(setup1);
    b->setup2 = std::move(setup2);
    if (registered) registered_.push_back(static_cast<int>(browsers_.size()));
    browsers_.push_back(std::move(b));
  }

  // Registers the named browsers (before the measurement).
  void Setup() {
    for (auto& b : browsers_) {
      if (!b->registered) continue;
      Browser* p = b.get();
      enqueue(p, kSetup, &p->setup1, [this, p](bool, long) {
        enqueue(p, kSetup, &p->setup2, [p](bool, long) { p->conn->Close(); });
      });
    }
    io_.run();
    io_.restart();
  }

  // The browsers arrive from `start`; what is due from `measure_from` to
  // `end` is measured.
  void Run(Clock::time_point start, Clock::time_point measure_from,
           Clock::time_point end, double post_interval_s, double post_offset_s) {
    start_ = start;
    measure_from_ = measure_from;
    end_ = end;
    const double ramp = std::max(o_.ramp, 0.001);
    for (std::size_t i = 0; i < browsers_.size(); ++i) {
      Browser* b = browsers_[i].get();
      const auto arrive = start_ + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(
                                           ramp * (b->index % 1000003) /
                                           std::max<double>(o_.connections, 1)));
      b->msg_timer.expires_at(arrive);
      b->msg_timer.async_wait([this, b](boost::system::error_code) { load(b); });
    }
    if (post_interval_s > 0 && !registered_.empty()) {
      next_post_ = start_ + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(o_.ramp + post_offset_s));
      post_interval_ = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(post_interval_s));
      schedulePost();
    }
    io_.run();
  }

  std::vector<Sample> samples;
  long failed[kRequestKinds] = {};
  long unanswered = 0;
  long posts = 0;

  void CountUnanswered() {
    for (auto& b : browsers_) {
      for (const Pending& p : b->queue) {
        if (p.due >= measure_from_) ++unanswered;
      }
      if (b->busy && b->current_due >= measure_from_) ++unanswered;
    }
  }

 private:
  struct Pending {
    PageRequest kind;
    const std::string* text;
    Clock::time_point due;
    std::function<void(bool ok, long count)> then;
  };
  struct Browser {
    explicit Browser(asio::io_context& io) : msg_timer(io), users_timer(io) {}
    int index = 0;
    std::shared_ptr<Connection> conn;
    asio::steady_timer msg_timer, users_timer;
    std::deque<Pending> queue;
    bool busy = false;
    Clock::time_point current_due;
    bool registered = false, hidden = false;
    std::string setup1, setup2;
    long shown = -2;  // -2: not known yet, the first count sets it
    Clock::time_point last_list;
    bool fetching = false, fetch_again = false;
    std::vector<std::function<void()>> fetched;  // waiting for the fetch
  };

  bool running() const { return Clock::now() < end_; }

  void enqueue(Browser* b, PageRequest kind, const std::string* text,
               std::function<void(bool ok, long count)> then) {
    b->queue.push_back(Pending{kind, text, Clock::now(), std::move(then)});
    if (!b->busy) sendNext(b);
  }

  void sendNext(Browser* b) {
    if (b->queue.empty()) return;
    b->busy = true;
    Pending p = std::move(b->queue.front());
    b->queue.pop_front();
    b->current_due = p.due;
    auto then = std::make_shared<std::function<void(bool, long)>>(std::move(p.then));
    const PageRequest kind = p.kind;
    const Clock::time_point due = p.due;
    b->conn->Exchange(p.text, [this, b, kind, due, then](bool ok, int status) {
      b->busy = false;
      const bool good = ok && status >= 200 && status < 400;
      if (due >= measure_from_ && due < end_) {
        if (good) {
          samples.push_back(Sample{static_cast<std::uint8_t>(kind),
                                   std::chrono::duration<float, std::milli>(
                                       Clock::now() - due)
                                       .count()});
        } else {
          ++failed[kind];
        }
      }
      const long count = good && kind == kCount ? countOf(b->conn->body()) : -1;
      if (!ok) std::this_thread::sleep_for(std::chrono::microseconds(100));
      (*then)(good, count);
      if (!b->busy) sendNext(b);
    });
  }

  // The page's load: its files, then the list and the status together.
  void load(Browser* b) {
    enqueue(b, kFile, &texts_.root, nullptr_then());
    enqueue(b, kFile, &texts_.js, nullptr_then());
    enqueue(b, kFile, &texts_.css, nullptr_then());
    b->last_list = Clock::now();
    enqueue(b, kList, &texts_.list, [this, b](bool, long) {
      messageLoop(b);
      presenceLoop(b);
    });
    enqueue(b, kStatus, &texts_.status, nullptr_then());
  }

  static std::function<void(bool, long)> nullptr_then() {
    return [](bool, long) {};
  }

  void refreshList(Browser* b, std::function<void()> done) {
    b->fetched.push_back(std::move(done));
    if (b->fetching) {
      b->fetch_again = true;
      return;
    }
    b->fetching = true;
    fetchOnce(b);
  }
  void fetchOnce(Browser* b) {
    b->fetch_again = false;
    b->last_list = Clock::now();
    enqueue(b, kList, &texts_.list, [this, b](bool, long) {
      if (b->fetch_again && running()) return fetchOnce(b);
      b->fetching = false;
      std::vector<std::function<void()>> waiting;
      waiting.swap(b->fetched);
      for (auto& f : waiting) f();
    });
  }

  void after(asio::steady_timer& timer, std::chrono::milliseconds delay,
             std::function<void()> f) {
    if (!running()) return;
    timer.expires_after(delay);
    timer.async_wait([this, f = std::move(f)](boost::system::error_code ec) {
      if (!ec && running()) f();
    });
  }

  void messageLoop(Browser* b) {
    auto next = [this, b] {
      after(b->msg_timer, std::chrono::milliseconds(b->hidden ? 5000 : 1000),
            [this, b] { messageLoop(b); });
    };
    if (!b->hidden && Clock::now() - b->last_list >= std::chrono::seconds(10)) {
      refreshList(b, next);
      return;
    }
    enqueue(b, kCount, &texts_.count, [this, b, next](bool ok, long count) {
      if (ok && count >= 0 && b->shown == -2) b->shown = count;
      if (ok && count >= 0 && count != b->shown) {
        b->shown = count;
        refreshList(b, next);
        return;
      }
      next();
    });
  }

  void presenceLoop(Browser* b) {
    enqueue(b, b->hidden ? kPing : kUsers, b->hidden ? &texts_.ping : &texts_.users,
            [this, b](bool, long) {
              after(b->users_timer,
                    std::chrono::milliseconds(b->hidden ? 5000 : 4000),
                    [this, b] { presenceLoop(b); });
            });
  }

  void schedulePost() {
    if (next_post_ >= end_) return;
    post_timer_.expires_at(next_post_);
    post_timer_.async_wait([this](boost::system::error_code ec) {
      if (ec || !running()) return;
      next_post_ += post_interval_;
      Browser* b = browsers_[registered_[rng_() % registered_.size()]].get();
      enqueue(b, kPost, &texts_.post, [this, b](bool ok, long) {
        if (ok) {
          ++posts;
          const long n = ++*posted_;
          if (!o_.static_dir.empty()) writeStaticCount(o_.static_dir, n);
        }
        refreshList(b, [] {});
      });
      schedulePost();
    });
  }

  const Options& o_;
  const PageTexts& texts_;
  const tcp::endpoint server_;
  Clock::time_point start_, measure_from_, end_;  // set by Run
  std::atomic<long>* posted_;
  asio::io_context io_;
  std::vector<std::unique_ptr<Browser>> browsers_;
  std::vector<int> registered_;
  asio::steady_timer post_timer_;
  Clock::time_point next_post_;
  Clock::duration post_interval_{};
  std::mt19937 rng_{7};
};

double ownCpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

void printSamples(std::vector<Sample>& all, const long* failed, long unanswered) {
  std::vector<float> by_kind[kRequestKinds];
  std::vector<float> every;
  for (const Sample& s : all) {
    by_kind[s.kind].push_back(s.ms);
    every.push_back(s.ms);
  }
  auto report = [](const std::string& prefix, std::vector<float>& v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
      return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
    };
    print(prefix + "requests", static_cast<double>(v.size()));
    print(prefix + "p50_ms", at(0.5));
    print(prefix + "p99_ms", at(0.99));
    print(prefix + "max_ms", v.empty() ? 0.0 : v.back());
  };
  long failed_all = 0;
  for (int k = 0; k < kRequestKinds; ++k) {
    if (k == kSetup) continue;
    if (!by_kind[k].empty() || failed[k] > 0) {
      report(std::string(kRequestNames[k]) + "_", by_kind[k]);
      print(std::string(kRequestNames[k]) + "_failed", failed[k]);
    }
    failed_all += failed[k];
  }
  report("", every);
  print("failed", failed_all);
  print("unanswered", unanswered);
}

int runPages(const Options& o) {
  const auto sources = parseSources(o.sources);
  const tcp::endpoint server = serverEndpoint(o);
  const PageTexts texts = pageTexts(o);
  const int threads = std::max(1, o.threads);
  std::atomic<long> posted{0};
  if (!o.static_dir.empty()) {
    posted = countOf(std::string_view("{\"length\":1000}"));  // the anchor's start
    std::ifstream in(o.static_dir + "/messages/length");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    posted = std::max(0L, countOf(text));
  }
  std::vector<std::unique_ptr<BrowserGroup>> groups;
  for (int t = 0; t < threads; ++t) {
    groups.push_back(std::make_unique<BrowserGroup>(o, texts, server, &posted));
  }
  static const char* const kZones[] = {
      "America/New_York", "Europe/Paris",  "Asia/Tokyo",       "UTC",
      "America/Los_Angeles", "Asia/Kolkata", "Australia/Sydney", "Europe/London"};
  const int registered_every =
      o.registered > 0 ? std::max(1, static_cast<int>(1 / o.registered + 0.5)) : 0;
  const int hidden_every =
      o.hidden > 0 ? std::max(1, static_cast<int>(1 / o.hidden + 0.5)) : 0;
  Options setup = o;
  setup.headers.clear();
  for (int i = 0; i < o.connections; ++i) {
    // Spread over the threads' groups alike.
    const bool registered =
        registered_every > 0 && (i / threads) % registered_every == 0;
    const bool hidden =
        hidden_every > 0 && (i / threads) % hidden_every == 1 % hidden_every;
    std::string s1, s2;
    if (registered) {
      s1 = requestText(setup, "PUT", "/username",
                       "{\"username\":\"b" + std::to_string(i) + "\"}");
      s2 = requestText(setup, "POST", "/timezone",
                       std::string("{\"timezone\":\"") + kZones[i % 8] + "\"}");
    }
    groups[i % threads]->Add(i, sources[i % sources.size()], registered, hidden,
                             std::move(s1), std::move(s2));
  }
  const Clock::time_point setup_from = Clock::now();
  {
    std::vector<std::thread> pool;
    for (auto& g : groups) pool.emplace_back([&g] { g->Setup(); });
    for (std::thread& t : pool) t.join();
  }
  // From the end of the registrations, however long they took: the
  // browsers arrive over the whole ramp and the warm-up is whole.
  const double setup_s =
      std::chrono::duration<double>(Clock::now() - setup_from).count();
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
  auto secs = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  const Clock::time_point measure_from = start + secs(o.warmup);
  const Clock::time_point end = measure_from + secs(o.seconds);
  const double cpu0 = o.pid ? processCpuSeconds(o.pid) : 0;
  const double own0 = ownCpuSeconds();
  double cpu_measure0 = 0, own_measure0 = 0;
  long server_threads = 0, server_rss = 0;
  double wait0 = 0, wait1 = 0;
  std::thread sampler([&] {
    std::this_thread::sleep_until(measure_from);
    cpu_measure0 = o.pid ? processCpuSeconds(o.pid) : 0;
    own_measure0 = ownCpuSeconds();
    wait0 = o.pid ? processRunqueueSeconds(o.pid) : 0;
    // The server's threads and memory with every browser connected.
    std::this_thread::sleep_until(measure_from + (end - measure_from) / 2);
    server_threads = o.pid ? processThreads(o.pid) : 0;
    server_rss = o.pid ? processRssKiB(o.pid) : 0;
    // Near the end, while the connections are still open.
    std::this_thread::sleep_until(end - std::chrono::milliseconds(200));
    wait1 = o.pid ? processRunqueueSeconds(o.pid) : 0;
  });
  {
    const double interval = o.post_rate > 0 ? threads / o.post_rate : 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        groups[t]->Run(start, measure_from, end, interval, interval * t / threads);
      });
    }
    for (std::thread& t : pool) t.join();
  }
  sampler.join();
  const Clock::time_point stopped = Clock::now();
  const double measured = std::chrono::duration<double>(
                              std::min(stopped, end) - measure_from).count();
  const double cpu1 = o.pid ? processCpuSeconds(o.pid) : 0;
  const double own1 = ownCpuSeconds();
  (void)cpu0;
  (void)own0;
  std::vector<Sample> all;
  long failed[kRequestKinds] = {};
  long unanswered = 0, posts = 0;
  for (auto& g : groups) {
    g->CountUnanswered();
    all.insert(all.end(), g->samples.begin(), g->samples.end());
    for (int k = 0; k < kRequestKinds; ++k) failed[k] += g->failed[k];
    unanswered += g->unanswered;
    posts += g->posts;
  }
  print("browsers", o.connections);
  print("seconds", measured);
  print("rps", all.size() / std::max(measured, 1e-9));
  print("posts", posts);
  printSamples(all, failed, unanswered);
  if (o.pid) {
    print("cpu_cores", (cpu1 - cpu_measure0) / std::max(measured, 1e-9));
    print("server_threads", server_threads);
    print("server_rss_kib", server_rss);
    // Ready to run but waiting for a core, in seconds per second and per
    // request answered.
    const double waited = wait1 - wait0;
    const double span = std::max(measured - 0.2, 1e-9);
    print("server_runqueue_s_per_s", waited / span);
    print("server_runqueue_ms_per_request",
          all.empty() ? 0.0 : waited * 1000 / (all.size() * span / std::max(measured, 1e-9)));
  }
  print("driver_cpu_cores", (own1 - own_measure0) / std::max(measured, 1e-9));
  print("setup_s", setup_s);
  return 0;
}

// ---- presence: many clients behind one trusted proxy ----------------------
//
// --forwarded A.B.C.D/N clients, each sent as X-Forwarded-For by
// --connections keep-alive connections from --sources (the proxy, which
// the server must trust). Of the clients, a share of --hidden send POST
// /ping every 5 s, the others GET /users every 4 s, with their phases
// spread. Clients of one connection queue on it; there are enough
// connections that a request rarely waits for another. Prints the figures
// of each kind as pages does, after --warmup seconds.
int runPresence(const Options& o) {
  const auto proxies = parseSources(o.sources);
  const auto clients = parseSources(o.forwarded.empty() ? "127.100.0.1/1000" : o.forwarded);
  const tcp::endpoint server = serverEndpoint(o);
  const int threads = std::max(1, o.threads);
  const int conns = std::max(1, o.connections);
  auto secs = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(100);
  const Clock::time_point measure_from = start + secs(o.warmup);
  const Clock::time_point end = measure_from + secs(o.seconds);
  const int hidden_every =
      o.hidden > 0 ? std::max(1, static_cast<int>(1 / o.hidden + 0.5)) : 0;
  Options g = o;
  if (o.gzip) g.headers.push_back("Accept-Encoding: gzip, deflate, br");
  std::vector<std::string> requests(clients.size());
  std::vector<bool> hidden(clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    hidden[i] = hidden_every > 0 && i % hidden_every == 0;
    Options c = g;
    c.headers.push_back("X-Forwarded-For: " + clients[i].to_string());
    requests[i] = hidden[i] ? requestText(c, "POST", "/ping", "")
                            : requestText(c, "GET", "/users", "");
  }
  struct Group {
    asio::io_context io;
    std::vector<Sample> samples;
    long failed[kRequestKinds] = {};
  };
  std::vector<std::unique_ptr<Group>> groups;
  for (int t = 0; t < threads; ++t) groups.push_back(std::make_unique<Group>());
  struct Lane {
    std::shared_ptr<Connection> conn;
    std::deque<std::pair<std::size_t, Clock::time_point>> queue;
    bool busy = false;
    Group* group = nullptr;
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int c = 0; c < conns; ++c) {
    auto lane = std::make_unique<Lane>();
    lane->group = groups[c % threads].get();
    lane->conn = std::make_shared<Connection>(lane->group->io, server,
                                              proxies[c % proxies.size()]);
    lanes.push_back(std::move(lane));
  }
  std::function<void(Lane*)> send = [&](Lane* lane) {
    if (lane->busy || lane->queue.empty()) return;
    lane->busy = true;
    const std::size_t client = lane->queue.front().first;
    const Clock::time_point due = lane->queue.front().second;
    lane->queue.pop_front();
    lane->conn->Exchange(&requests[client], [&, lane, client, due](bool ok, int status) {
      lane->busy = false;
      const PageRequest kind = hidden[client] ? kPing : kUsers;
      if (due >= measure_from && due < end) {
        if (ok && status == 200) {
          lane->group->samples.push_back(Sample{
              static_cast<std::uint8_t>(kind),
              std::chrono::duration<float, std::milli>(Clock::now() - due).count()});
        } else {
          ++lane->group->failed[kind];
        }
      }
      send(lane);
    });
  };
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  std::function<void(std::size_t, Clock::time_point)> schedule =
      [&](std::size_t client, Clock::time_point due) {
        if (due >= end) return;
        Lane* lane = lanes[client % lanes.size()].get();
        asio::steady_timer& timer = *timers[client];
        timer.expires_at(due);
        timer.async_wait([&, client, due, lane](boost::system::error_code ec) {
          if (ec) return;
          lane->queue.emplace_back(client, Clock::now());
          send(lane);
          schedule(client, due + std::chrono::milliseconds(hidden[client] ? 5000 : 4000));
        });
      };
  for (std::size_t i = 0; i < clients.size(); ++i) {
    Lane* lane = lanes[i % lanes.size()].get();
    timers.push_back(std::make_unique<asio::steady_timer>(lane->group->io));
    const int period = hidden[i] ? 5000 : 4000;
    schedule(i, start + std::chrono::microseconds(
                            static_cast<long>((i * 7919) % (period * 1000))));
  }
  const double cpu_at_start = o.pid ? processCpuSeconds(o.pid) : 0;
  (void)cpu_at_start;
  double cpu0 = 0;
  std::thread sampler([&] {
    std::this_thread::sleep_until(measure_from);
    cpu0 = o.pid ? processCpuSeconds(o.pid) : 0;
  });
  {
    std::vector<std::thread> pool;
    for (auto& grp : groups) pool.emplace_back([&grp] { grp->io.run(); });
    for (std::thread& t : pool) t.join();
  }
  sampler.join();
  const double measured = std::chrono::duration<double>(end - measure_from).count();
  std::vector<Sample> all;
  long failed[kRequestKinds] = {};
  for (auto& grp : groups) {
    all.insert(all.end(), grp->samples.begin(), grp->samples.end());
    for (int k = 0; k < kRequestKinds; ++k) failed[k] += grp->failed[k];
  }
  long unanswered = 0;
  for (auto& lane : lanes) unanswered += static_cast<long>(lane->queue.size()) + lane->busy;
  print("present", static_cast<double>(clients.size()));
  print("rps", all.size() / measured);
  printSamples(all, failed, unanswered);
  if (o.pid) print("cpu_cores", (processCpuSeconds(o.pid) - cpu0) / measured);
  return 0;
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
  alarm(static_cast<unsigned>(o.seconds + o.warmup) + 120);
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
  if (o.mode == "pages") return runPages(o);
  if (o.mode == "presence") return runPresence(o);
  if (o.mode == "changed") return runChanged(o);
  if (o.mode == "freeport") return runFreePort();
  usage("unknown mode");
}
