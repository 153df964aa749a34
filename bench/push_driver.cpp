// push_driver: simulated browsers holding one event stream each, and one
// poster, for the push benchmark (scripts/bench.sh, section "push").
//
//   push_driver push --port P --sources A.B.C.D/N --connections N
//               [--threads T] [--warmup S] [--seconds S] [--pid PID]
//               [--anchor 0|1] [--history 0|1]
//               [--post-ports P1,P2,...] [--post 0] [--ready FILE]
//
// Each browser connects from its own loopback address (address i of
// --sources), loads GET /history?limit=50 and then, on the same
// connection, holds GET /events?after=seq (with --anchor 1, the nchan
// subscriber GET /sub instead, with no history). Once every browser is
// connected, one post a second is sent (PUT /messages from 127.0.0.9,
// registered first; with --anchor 1, POST /pub), its content "t=" and the
// monotonic clock in nanoseconds when it was sent ("w=" during the
// warm-up). Every browser notes the delay from that time to the arrival
// of each "t=" event. The posts of the first --warmup seconds are not
// counted; after --seconds more, the driver waits two seconds for late
// events and prints, one "name=value" a line: connected, posts, expected,
// delivered, p50_ms, p99_ms, max_ms, and with --pid PID[,PID...] the
// server's cpu_cores (CPU seconds per second while measuring),
// server_rss_kib and server_threads, summed over the pids.
//
// Several servers sharing one database (one driver each, since a process
// holds at most so many sockets): --post-ports sends post i to the i-th of
// those ports in turn (a post on any server); --post 0 only listens, and
// on SIGTERM or SIGINT prints connected, delivered and the delays of the
// "t=" events it received. Either writes "connected=N" to --ready FILE once
// every browser is connected (before the first post).
#include <arpa/inet.h>
#include <pthread.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  int port = 0;
  std::string sources = "127.2.0.1/1000";
  int connections = 1000;
  int threads = 4;
  double warmup = 3;
  double seconds = 10;
  std::vector<int> pids;  // the server's processes (nginx: its workers)
  bool anchor = false;
  bool history = true;
  std::vector<int> post_ports;  // empty: port
  bool post = true;
  std::string ready_file;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "push_driver: %s\n", why);
  std::exit(2);
}

long long nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::uint32_t sourceAddress(const Options& o, int i) {
  const std::size_t slash = o.sources.find('/');
  in_addr base{};
  if (inet_pton(AF_INET, o.sources.substr(0, slash).c_str(), &base) != 1) {
    usage("bad --sources");
  }
  const int count =
      slash == std::string::npos ? 1 : std::atoi(o.sources.c_str() + slash + 1);
  return ntohl(base.s_addr) +
         static_cast<std::uint32_t>(i % std::max(1, count));
}

int connectFrom(std::uint32_t source, int port, bool blocking) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a blocking connection of its own; the reply's status.
int request(int port, std::uint32_t source, const std::string& text) {
  const int fd = connectFrom(source, port, true);
  if (fd < 0) return -1;
  if (::write(fd, text.data(), text.size()) !=
      static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return -1;
  }
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 12) return -1;
  return std::atoi(buf + 9);
}

std::string httpRequest(const std::string& method, const std::string& target,
                        const std::string& body) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

struct Browser {
  int fd = -1;
  enum class State {
    kConnecting,
    kHistory,
    kStream
  } state = State::kConnecting;
  std::string in;
  bool head = false;
};

struct Shared {
  std::atomic<int> connected{0};
  std::atomic<bool> stop{false};
  std::atomic<long long> measure_from{0};  // post times counted from here
  std::mutex mu;
  std::vector<double> delays_ms;
};

// One thread's browsers on an epoll set of its own.
void runBrowsers(const Options& o, Shared* shared, int first, int count) {
  const int ep = epoll_create1(0);
  std::vector<Browser> browsers(static_cast<std::size_t>(count));
  std::vector<double> delays;
  const std::string events_sub = o.anchor ? "/sub" : "/events";
  auto streamRequest = [&](const std::string& after) {
    std::string target = events_sub;
    if (!after.empty()) target += "?after=" + after;
    return "GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
           "Accept-Encoding: gzip\r\n\r\n";
  };
  auto send = [](int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) ==
           static_cast<ssize_t>(text.size());
  };
  for (int i = 0; i < count; ++i) {
    Browser& b = browsers[static_cast<std::size_t>(i)];
    b.fd = connectFrom(sourceAddress(o, first + i), o.port, false);
    if (b.fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, b.fd, &ev);
    // A pace the accept loop keeps up with.
    if (i % 200 == 199)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<epoll_event> ready(256);
  char buf[65536];
  while (!shared->stop.load()) {
    const int n =
        epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 100);
    for (int k = 0; k < n; ++k) {
      Browser& b = browsers[ready[static_cast<std::size_t>(k)].data.u32];
      if (b.state == Browser::State::kConnecting &&
          (ready[static_cast<std::size_t>(k)].events & EPOLLOUT)) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = ready[static_cast<std::size_t>(k)].data.u32;
        epoll_ctl(ep, EPOLL_CTL_MOD, b.fd, &ev);
        if (o.history && !o.anchor) {
          b.state = Browser::State::kHistory;
          // Uncompressed, so that the driver reads the seq.
          send(b.fd,
               "GET /history?limit=50 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        } else {
          b.state = Browser::State::kStream;
          send(b.fd, streamRequest(""));
        }
        continue;
      }
      const ssize_t got = ::read(b.fd, buf, sizeof buf);
      if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          epoll_ctl(ep, EPOLL_CTL_DEL, b.fd, nullptr);
          ::close(b.fd);
          b.fd = -1;
        }
        continue;
      }
      const long long now = nowNs();
      b.in.append(buf, static_cast<std::size_t>(got));
      if (b.state == Browser::State::kHistory) {
        const std::size_t end = b.in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const std::size_t cl = b.in.find("Content-Length: ");
        const std::size_t length =
            cl == std::string::npos
                ? 0
                : std::strtoul(b.in.c_str() + cl + 16, nullptr, 10);
        if (b.in.size() < end + 4 + length) continue;
        std::string after;
        const std::size_t seq = b.in.find("\"seq\":", end);
        if (seq != std::string::npos && seq < end + 4 + length) {
          after = std::to_string(
              std::strtoull(b.in.c_str() + seq + 6, nullptr, 10));
        }
        b.in.erase(0, end + 4 + length);
        b.state = Browser::State::kStream;
        send(b.fd, streamRequest(after));
        continue;
      }
      if (!b.head) {
        const std::size_t end = b.in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        b.head = true;
        b.in.erase(0, end + 4);
        ++shared->connected;
      }
      std::size_t at;
      while ((at = b.in.find("\n\n")) != std::string::npos) {
        const std::size_t t = b.in.find("t=");
        if (t != std::string::npos && t < at) {
          const long long sent =
              std::strtoll(b.in.c_str() + t + 2, nullptr, 10);
          if (sent >= shared->measure_from.load() &&
              shared->measure_from.load() > 0) {
            delays.push_back(static_cast<double>(now - sent) / 1e6);
          }
        }
        b.in.erase(0, at + 2);
      }
    }
  }
  for (Browser& b : browsers) {
    if (b.fd >= 0) ::close(b.fd);
  }
  ::close(ep);
  std::lock_guard<std::mutex> lock(shared->mu);
  shared->delays_ms.insert(shared->delays_ms.end(), delays.begin(),
                           delays.end());
}

// utime + stime of a process, in seconds.
double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long statusValue(int pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0)
      return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k =
      std::min(v.size() - 1,
               static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k),
                   v.end());
  return v[k];
}

// Prints the delays' count and percentiles.
void printDelays(std::vector<double>& d) {
  std::printf("delivered=%zu\n", d.size());
  const double p50 = percentile(d, 0.50), p99 = percentile(d, 0.99);
  const double max = d.empty() ? 0 : *std::max_element(d.begin(), d.end());
  std::printf("p50_ms=%.2f\np99_ms=%.2f\nmax_ms=%.2f\n", p50, p99, max);
}

// Starts the browsers' threads.
std::vector<std::thread> startBrowsers(const Options& o, Shared* shared) {
  std::vector<std::thread> threads;
  const int per = (o.connections + o.threads - 1) / o.threads;
  for (int t = 0; t < o.threads; ++t) {
    const int first = t * per;
    const int count = std::min(per, o.connections - first);
    if (count <= 0) break;
    threads.emplace_back(runBrowsers, std::cref(o), shared, first, count);
  }
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (shared->connected.load() < o.connections &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return threads;
}

// --post 0: listens until told to stop.
int runListener(const Options& o, const sigset_t& stop_signals) {
  Shared shared;
  shared.measure_from.store(1);  // every "t=" event counts
  std::vector<std::thread> threads = startBrowsers(o, &shared);
  const int connected = shared.connected.load();
  if (!o.ready_file.empty()) {
    std::ofstream(o.ready_file) << "connected=" << connected << "\n";
  }
  int signal = 0;
  sigwait(&stop_signals, &signal);
  shared.stop.store(true);
  for (std::thread& t : threads) t.join();
  std::printf("connected=%d\n", connected);
  printDelays(shared.delays_ms);
  return 0;
}

int runPush(const Options& o) {
  const std::uint32_t poster = ntohl(inet_addr("127.0.0.9"));
  if (!o.anchor &&
      request(o.port, poster,
              httpRequest("PUT", "/username", "{\"username\":\"poster\"}")) !=
          200 &&
      request(o.port, poster, httpRequest("GET", "/username/status", "")) !=
          200) {
    usage("cannot register the poster");
  }
  Shared shared;
  std::vector<std::thread> threads = startBrowsers(o, &shared);
  const int connected = shared.connected.load();
  if (!o.ready_file.empty()) {
    std::ofstream(o.ready_file) << "connected=" << connected << "\n";
  }
  const std::vector<int> ports =
      o.post_ports.empty() ? std::vector<int>{o.port} : o.post_ports;
  auto post = [&](int i, bool measured) {
    const int port = ports[static_cast<std::size_t>(i) % ports.size()];
    const std::string content =
        (measured ? "t=" : "w=") + std::to_string(nowNs());
    if (o.anchor) {
      request(port, poster, httpRequest("POST", "/pub", content));
    } else {
      request(
          port, poster,
          httpRequest("PUT", "/messages", "{\"message\":\"" + content + "\"}"));
    }
  };
  const long long start = nowNs();
  int posts = 0;
  double cpu_before = 0;
  long long cpu_from = 0;
  for (int i = 0;; ++i) {
    const long long due = start + static_cast<long long>(i) * 1000000000LL;
    while (nowNs() < due)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double elapsed = static_cast<double>(due - start) / 1e9;
    if (elapsed >= o.warmup + o.seconds) break;
    if (elapsed >= o.warmup && shared.measure_from.load() == 0) {
      shared.measure_from.store(nowNs());
      for (int pid : o.pids) cpu_before += cpuSeconds(pid);
      cpu_from = nowNs();
    }
    const bool measured = shared.measure_from.load() > 0;
    post(i, measured);
    if (measured) ++posts;
  }
  double cpu = -cpu_before;
  for (int pid : o.pids) cpu += cpuSeconds(pid);
  const double wall = static_cast<double>(nowNs() - cpu_from) / 1e9;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rss = 0;
  long threads_now = 0;
  for (int pid : o.pids) {
    rss += statusValue(pid, "VmRSS");
    threads_now += statusValue(pid, "Threads");
  }
  shared.stop.store(true);
  for (std::thread& t : threads) t.join();
  std::printf("connected=%d\nposts=%d\nexpected=%lld\n", connected, posts,
              static_cast<long long>(connected) * posts);
  printDelays(shared.delays_ms);
  if (!o.pids.empty()) {
    std::printf("cpu_cores=%.3f\nserver_rss_kib=%ld\nserver_threads=%ld\n",
                wall > 0 ? cpu / wall : 0, rss, threads_now);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("mode missing");
  Options o;
  const std::string mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("value missing after " + a).c_str());
      return argv[++i];
    };
    if (a == "--port")
      o.port = std::atoi(value().c_str());
    else if (a == "--sources")
      o.sources = value();
    else if (a == "--connections")
      o.connections = std::atoi(value().c_str());
    else if (a == "--threads")
      o.threads = std::max(1, std::atoi(value().c_str()));
    else if (a == "--warmup")
      o.warmup = std::atof(value().c_str());
    else if (a == "--seconds")
      o.seconds = std::atof(value().c_str());
    else if (a == "--pid") {
      std::istringstream list(value());
      std::string pid;
      while (std::getline(list, pid, ',')) {
        if (std::atoi(pid.c_str()) > 0)
          o.pids.push_back(std::atoi(pid.c_str()));
      }
    } else if (a == "--post-ports") {
      std::istringstream list(value());
      std::string port;
      while (std::getline(list, port, ',')) {
        if (std::atoi(port.c_str()) > 0)
          o.post_ports.push_back(std::atoi(port.c_str()));
      }
    } else if (a == "--post")
      o.post = std::atoi(value().c_str()) != 0;
    else if (a == "--ready")
      o.ready_file = value();
    else if (a == "--anchor")
      o.anchor = std::atoi(value().c_str()) != 0;
    else if (a == "--history")
      o.history = std::atoi(value().c_str()) != 0;
    else
      usage(("unknown option " + a).c_str());
  }
  if (o.port <= 0) usage("--port missing");
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // The driver stops itself, whatever happens.
  alarm(static_cast<unsigned>(o.warmup + o.seconds + 200));
  // Blocked in every thread, so that the listener's sigwait takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  if (!o.post) pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  if (mode == "push") return o.post ? runPush(o) : runListener(o, stop_signals);
  usage("unknown mode");
}
