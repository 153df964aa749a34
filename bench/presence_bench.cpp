// The cost of presence shared by three servers, for two ways of keeping it:
//   postgres  the unlogged table `presence` (PgPresence): one upsert per
//             written sighting, the list with its names in one query;
//   redis     a sorted set in Redis, scored by the sighting time in ms: one
//             ZADD per written sighting; the list is ZRANGEBYSCORE, then the
//             names from PostgreSQL (UserNamesGet, one query).
// Both write an address at most once a second per server. For 1,000, 5,000
// and 20,000 present browsers, each polling /ping every 4 s and /users every
// 3 s (each poll a sighting) at a server picked at random of three, it
// records the sightings at that rate for a few seconds, then times the
// /users read. CPU is read from /proc: the database server's processes
// (PostgreSQL's backends, or redis-server) and this process (the three
// servers' client side).
//
//   presence_bench [--seconds=S] [--rounds=R] [--sizes=N,N,...]
//
// The options take turns in R rounds (default 3) of S seconds (default 5)
// each; every figure printed is the median of its rounds.
//
// Starts its own PostgreSQL 15 (scripts/postgres.sh, default durability
// settings) and redis-server on loopback ports, and stops both by pid.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#ifdef PARLEY_HAVE_HIREDIS
#include <hiredis/hiredis.h>
#endif

#include "store/pg_database.h"
#include "store/pg_presence.h"
#include "testutil/pg_test_server.h"
#include "testutil/server_process.h"

namespace parley::bench {
namespace {

using Clock = std::chrono::steady_clock;
using test::PgSide;
using test::PgTestServer;

constexpr int kServers = 3;
constexpr int kWorkersPerServer = 8;
constexpr double kPingPeriod = 4.0;
constexpr double kUsersPeriod = 3.0;

std::string ipOf(int browser) {
  return "10." + std::to_string(browser >> 16 & 255) + "." +
         std::to_string(browser >> 8 & 255) + "." +
         std::to_string(browser & 255);
}

// CPU seconds (user + system) of one process; with `children`, also those
// of its ended children that it waited for.
double processCpu(int pid, bool children = false) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  std::string field;
  while (fields >> field) f.push_back(field);
  // f[0] is field 3 (state): utime is field 14, stime 15, cutime 16, cstime 17.
  if (f.size() < 15) return 0;
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  if (children) ticks += std::stod(f[13]) + std::stod(f[14]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int parentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  int ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

// The PostgreSQL server's CPU: its main process, its live children (the
// backends and helpers) and its ended ones.
double postgresCpu(int postmaster) {
  double total = processCpu(postmaster, true);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return total;
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid > 0 && parentOf(pid) == postmaster) total += processCpu(pid);
  }
  closedir(proc);
  return total;
}

double selfCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
         usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * values.size()))];
}

// One way of keeping presence, for three servers.
class Option {
 public:
  virtual ~Option() = default;
  virtual const char* name() const = 0;
  // Empties the presence.
  virtual void Reset() = 0;
  // A sighting at `server`, from one of its request threads.
  virtual void Record(int server, int worker, const std::string& ip) = 0;
  // How many sightings were written so far (not held back by the
  // once-a-second rule).
  virtual std::int64_t Written() = 0;
  // The /users list at `server`: how many entries.
  virtual std::size_t List(int server) = 0;
  // CPU seconds used so far by the database server(s) this option uses.
  virtual double DbCpu() = 0;
};

class PostgresOption : public Option {
 public:
  // A flush interval of 0 writes each sighting on its own.
  PostgresOption(const std::string& url, int postmaster,
                 std::chrono::milliseconds flush_interval)
      : postmaster_(postmaster),
        name_(flush_interval.count() == 0
                  ? std::string("postgres, each sighting")
                  : "postgres, flushed every " +
                        std::to_string(flush_interval.count()) + " ms") {
    options_.flush_interval = flush_interval;
    for (int s = 0; s < kServers; ++s) {
      stores_.push_back(std::make_unique<PgDatabase>(url));
      presence_.push_back(
          std::make_unique<PgPresence>(&stores_[s]->Pool(), options_));
    }
    presence_[0]->CreateTable();
    side_ = std::make_unique<PgSide>(url);
  }
  const char* name() const override { return name_.c_str(); }
  void Reset() override {
    for (int s = 0; s < kServers; ++s) presence_[s].reset();
    side_->Exec("TRUNCATE presence");
    for (int s = 0; s < kServers; ++s) {
      presence_[s] =
          std::make_unique<PgPresence>(&stores_[s]->Pool(), options_);
    }
  }
  void Record(int server, int, const std::string& ip) override {
    presence_[server]->Record(ip);
  }
  std::int64_t Written() override {
    std::int64_t written = 0;
    for (auto& presence : presence_) written += presence->TEST_WriteCount();
    return written;
  }
  std::size_t List(int server) override {
    return presence_[server]->List().value_or(
                                         std::vector<PgPresence::Present>())
        .size();
  }
  double DbCpu() override { return postgresCpu(postmaster_); }

 private:
  int postmaster_;
  std::string name_;
  PgPresence::Options options_;
  std::vector<std::unique_ptr<PgDatabase>> stores_;
  std::vector<std::unique_ptr<PgPresence>> presence_;
  std::unique_ptr<PgSide> side_;
};

#ifdef PARLEY_HAVE_HIREDIS
class RedisOption : public Option {
 public:
  // A flush interval of 0 sends each sighting on its own; otherwise each
  // server sends the sightings it took, as one ZADD, that often (and
  // before its list).
  RedisOption(int port, int redis_pid, const std::string& url, int postmaster,
              std::chrono::milliseconds flush_interval)
      : redis_pid_(redis_pid),
        postmaster_(postmaster),
        flush_interval_(flush_interval),
        name_(flush_interval.count() == 0
                  ? std::string("redis, each sighting")
                  : "redis, flushed every " +
                        std::to_string(flush_interval.count()) + " ms") {
    for (int s = 0; s < kServers; ++s) {
      stores_.push_back(std::make_unique<PgDatabase>(url));
      servers_.push_back(std::make_unique<Server>());
      // One per request thread, one for the list, one for the flushes.
      for (int w = 0; w < kWorkersPerServer + 2; ++w) {
        servers_[s]->contexts.push_back(redisConnect("127.0.0.1", port));
      }
    }
    if (flush_interval_.count() > 0) {
      flusher_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(stop_mu_);
        while (!stopping_) {
          stop_.wait_for(lock, flush_interval_);
          for (int s = 0; s < kServers; ++s) flush(s, kWorkersPerServer + 1);
        }
      });
    }
  }
  ~RedisOption() override {
    {
      std::lock_guard<std::mutex> lock(stop_mu_);
      stopping_ = true;
    }
    stop_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    for (auto& server : servers_) {
      for (redisContext* c : server->contexts) redisFree(c);
    }
  }
  const char* name() const override { return name_.c_str(); }
  void Reset() override {
    freeReplyObject(redisCommand(servers_[0]->contexts[0], "DEL %s", kKey));
    for (auto& server : servers_) {
      std::lock_guard<std::mutex> lock(server->mu);
      server->written.clear();
      server->pending.clear();
    }
  }
  void Record(int server, int worker, const std::string& ip) override {
    Server& s = *servers_[server];
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(s.mu);
      auto it = s.written.find(ip);
      if (it != s.written.end() && now - it->second < std::chrono::seconds(1)) {
        return;
      }
      s.written[ip] = now;
      if (flush_interval_.count() > 0) {
        s.pending.push_back(ip);
        return;
      }
    }
    redisReply* reply = static_cast<redisReply*>(
        redisCommand(s.contexts[worker], "ZADD %s %lld %b", kKey, wallMs(),
                     ip.data(), ip.size()));
    if (reply != nullptr && reply->type != REDIS_REPLY_ERROR) ++written_;
    freeReplyObject(reply);
  }
  std::int64_t Written() override { return written_; }
  std::size_t List(int server) override {
    Server& s = *servers_[server];
    flush(server, kWorkersPerServer);
    redisContext* c = s.contexts[kWorkersPerServer];
    const long long now = wallMs();
    freeReplyObject(redisCommand(c, "ZREMRANGEBYSCORE %s -inf (%lld", kKey,
                                 now - 10000));
    redisReply* reply = static_cast<redisReply*>(
        redisCommand(c, "ZRANGEBYSCORE %s %lld +inf", kKey, now - 10000));
    std::vector<std::string> ips;
    if (reply != nullptr && reply->type == REDIS_REPLY_ARRAY) {
      ips.reserve(reply->elements);
      for (std::size_t i = 0; i < reply->elements; ++i) {
        ips.emplace_back(reply->element[i]->str, reply->element[i]->len);
      }
    }
    freeReplyObject(reply);
    return stores_[server]->UserNamesGet(ips).size();
  }
  // Redis, and PostgreSQL for the names.
  double DbCpu() override {
    return processCpu(redis_pid_) + postgresCpu(postmaster_);
  }

 private:
  static constexpr const char* kKey = "parley:presence";
  struct Server {
    std::mutex mu;  // guards written and pending; the contexts are per thread
    std::unordered_map<std::string, Clock::time_point> written;
    std::vector<std::string> pending;
    std::vector<redisContext*> contexts;
    std::mutex flush_mu;  // one flush at a time
  };
  static long long wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Sends server `server`'s pending sightings as one ZADD on its context
  // `context`.
  void flush(int server, int context) {
    Server& s = *servers_[server];
    std::lock_guard<std::mutex> flushing(s.flush_mu);
    std::vector<std::string> ips;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      ips.swap(s.pending);
    }
    if (ips.empty()) return;
    const std::string score = std::to_string(wallMs());
    std::vector<const char*> argv = {"ZADD", kKey};
    std::vector<std::size_t> lengths = {4, std::strlen(kKey)};
    for (const std::string& ip : ips) {
      argv.push_back(score.c_str());
      lengths.push_back(score.size());
      argv.push_back(ip.data());
      lengths.push_back(ip.size());
    }
    redisReply* reply = static_cast<redisReply*>(
        redisCommandArgv(s.contexts[context], static_cast<int>(argv.size()),
                         argv.data(), lengths.data()));
    if (reply != nullptr && reply->type != REDIS_REPLY_ERROR) {
      written_ += static_cast<std::int64_t>(ips.size());
    }
    freeReplyObject(reply);
  }

  int redis_pid_;
  int postmaster_;
  std::chrono::milliseconds flush_interval_;
  std::string name_;
  std::vector<std::unique_ptr<PgDatabase>> stores_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::atomic<std::int64_t> written_{0};
  std::mutex stop_mu_;
  std::condition_variable stop_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread flusher_;
};
#endif

struct Sighting {
  double at;  // seconds from the start
  int browser;
};

// Each server's sightings in time order: every browser polls /ping and
// /users at its own random phase, each poll at a random server.
std::vector<std::vector<Sighting>> schedule(int browsers, double seconds,
                                            std::mt19937& rng) {
  std::vector<std::vector<Sighting>> per_server(kServers);
  std::uniform_real_distribution<double> phase(0, 1);
  std::uniform_int_distribution<int> server(0, kServers - 1);
  for (int b = 0; b < browsers; ++b) {
    for (double period : {kPingPeriod, kUsersPeriod}) {
      for (double t = phase(rng) * period; t < seconds; t += period) {
        per_server[server(rng)].push_back({t, b});
      }
    }
  }
  for (auto& sightings : per_server) {
    std::sort(sightings.begin(), sightings.end(),
              [](const Sighting& a, const Sighting& b) { return a.at < b.at; });
  }
  return per_server;
}

struct Row {
  std::string option;
  int present = 0;
  double sightings_per_s = 0;
  double written_per_s = 0;
  double db_cores = 0;
  double client_cores = 0;
  double write_p50_us = 0;
  double write_p99_us = 0;
  double late_p99_ms = 0;
  double read_p50_ms = 0;
  double read_db_ms = 0;
  double read_client_ms = 0;
  std::size_t listed = 0;
};

Row measure(Option& option, int browsers, double seconds, std::mt19937& rng) {
  Row row;
  row.option = option.name();
  row.present = browsers;
  option.Reset();
  // Everyone is present before the window: the steady state.
  for (int b = 0; b < browsers; ++b) option.Record(b % kServers, 0, ipOf(b));
  option.List(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  const std::vector<std::vector<Sighting>> plan =
      schedule(browsers, seconds, rng);
  std::mutex mu;
  std::vector<double> write_us;
  std::vector<double> late_ms;
  std::atomic<long> sightings{0};
  const std::int64_t written_before = option.Written();
  const double db_before = option.DbCpu();
  const double self_before = selfCpu();
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(50);
  std::vector<std::thread> workers;
  for (int s = 0; s < kServers; ++s) {
    for (int w = 0; w < kWorkersPerServer; ++w) {
      workers.emplace_back([&, s, w] {
        std::vector<double> mine_us;
        std::vector<double> mine_late;
        const std::vector<Sighting>& list = plan[s];
        for (std::size_t i = w; i < list.size(); i += kWorkersPerServer) {
          const Clock::time_point due =
              start + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(list[i].at));
          std::this_thread::sleep_until(due);
          const Clock::time_point begin = Clock::now();
          option.Record(s, w, ipOf(list[i].browser));
          const Clock::time_point end = Clock::now();
          ++sightings;
          mine_late.push_back(
              std::chrono::duration<double, std::milli>(begin - due).count());
          mine_us.push_back(
              std::chrono::duration<double, std::micro>(end - begin).count());
        }
        std::lock_guard<std::mutex> lock(mu);
        write_us.insert(write_us.end(), mine_us.begin(), mine_us.end());
        late_ms.insert(late_ms.end(), mine_late.begin(), mine_late.end());
      });
    }
  }
  for (std::thread& worker : workers) worker.join();
  // The last sightings taken are written within the flush interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double elapsed =
      std::chrono::duration<double>(Clock::now() - start).count();
  row.db_cores = (option.DbCpu() - db_before) / elapsed;
  row.client_cores = (selfCpu() - self_before) / elapsed;
  row.sightings_per_s = sightings / seconds;
  row.written_per_s = (option.Written() - written_before) / elapsed;
  row.write_p50_us = percentile(write_us, 0.5);
  row.write_p99_us = percentile(write_us, 0.99);
  row.late_p99_ms = percentile(late_ms, 0.99);

  // The /users read, one at a time, at each server in turn.
  const int reads = browsers >= 20000 ? 20 : 40;
  std::vector<double> read_ms;
  const double db_read_before = option.DbCpu();
  const double self_read_before = selfCpu();
  for (int i = 0; i < reads; ++i) {
    const Clock::time_point begin = Clock::now();
    row.listed = option.List(i % kServers);
    read_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  row.read_db_ms = (option.DbCpu() - db_read_before) * 1000 / reads;
  row.read_client_ms = (selfCpu() - self_read_before) * 1000 / reads;
  row.read_p50_ms = percentile(read_ms, 0.5);
  return row;
}

// Each figure's median over `rows` (of one option and size).
Row median(const std::vector<Row>& rows) {
  Row m = rows.front();
  const auto mid = [&rows](double Row::*field) {
    std::vector<double> values;
    for (const Row& r : rows) values.push_back(r.*field);
    return percentile(values, 0.5);
  };
  for (double Row::*field :
       {&Row::sightings_per_s, &Row::written_per_s, &Row::db_cores,
        &Row::client_cores, &Row::write_p50_us, &Row::write_p99_us,
        &Row::late_p99_ms, &Row::read_p50_ms, &Row::read_db_ms,
        &Row::read_client_ms}) {
    m.*field = mid(field);
  }
  return m;
}

// Registers half of the present browsers, and as many absent users.
void addUsers(PgSide& side, int browsers) {
  side.Exec("TRUNCATE users");
  side.Exec(
      "INSERT INTO users (username, ip_address) SELECT "
      "convert_to('user' || i, 'UTF8'), "
      "convert_to('10.' || (i >> 16 & 255) || '.' || (i >> 8 & 255) || '.' || "
      "(i & 255), 'UTF8') FROM generate_series(0, " +
      std::to_string(browsers - 1) + ", 2) AS i");
  side.Exec(
      "INSERT INTO users (username, ip_address) SELECT "
      "convert_to('absent' || i, 'UTF8'), "
      "convert_to('11.' || i, 'UTF8') FROM generate_series(1, " +
      std::to_string(browsers / 2) + ") AS i");
  side.Exec("VACUUM ANALYZE users");
}

int run(int argc, char** argv) {
  double seconds = 5;
  int rounds = 3;
  std::vector<int> sizes = {1000, 5000, 20000};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) {
      seconds = std::stod(arg.substr(10));
    } else if (arg.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::stoi(arg.substr(9)));
    } else if (arg.rfind("--sizes=", 0) == 0) {
      sizes.clear();
      std::stringstream list(arg.substr(8));
      std::string size;
      while (std::getline(list, size, ',')) sizes.push_back(std::stoi(size));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds=S] [--rounds=R] [--sizes=N,N,...]\n",
                   argv[0]);
      return 2;
    }
  }

  char pattern[] = "/tmp/parley_presence_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  chmod(pattern, 0755);
  std::string reason;
  std::unique_ptr<PgTestServer> pg =
      PgTestServer::Start(std::string(pattern) + "/pg", &reason, false);
  if (pg == nullptr) {
    std::printf("presence_bench: no PostgreSQL: %s\n", reason.c_str());
    return 1;
  }
  const std::string url = pg->NewDatabase();
  {
    PgDatabase db(url);
    db.DbCreateTableMessages();
    db.DbCreateTableUsers();
  }
  PgSide side(url);

  std::vector<std::unique_ptr<Option>> options;
  options.push_back(std::make_unique<PostgresOption>(
      url, pg->Pid(), std::chrono::milliseconds(0)));
  options.push_back(std::make_unique<PostgresOption>(
      url, pg->Pid(), std::chrono::milliseconds(250)));
#ifdef PARLEY_HAVE_HIREDIS
  test::ServerProcess redis;
  const int redis_port = test::FreePort();
  if (redis.Start({"/usr/bin/redis-server", "--port",
                   std::to_string(redis_port), "--bind", "127.0.0.1",
                   "--save", "", "--appendonly", "no", "--daemonize", "no"},
                  pattern) &&
      redis.WaitForPort(redis_port)) {
    for (int ms : {0, 250}) {
      options.push_back(std::make_unique<RedisOption>(
          redis_port, redis.pid(), url, pg->Pid(), std::chrono::milliseconds(ms)));
    }
  } else {
    std::printf("presence_bench: redis-server did not start; postgres only\n");
  }
#else
  std::printf("presence_bench: built without hiredis; postgres only\n");
#endif

  std::printf(
      "| option | present | sightings/s | written/s | DB CPU (cores) | "
      "servers' CPU (cores) | sighting p50 / p99 (us) | late p99 (ms) | "
      "/users read p50 (ms) | DB CPU per read (ms) | servers' CPU per read "
      "(ms) |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  std::mt19937 rng(19);
  for (int browsers : sizes) {
    addUsers(side, browsers);
    // The options take turns, round after round; each figure is the median
    // of its rounds.
    std::vector<std::vector<Row>> runs(options.size());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < options.size(); ++i) {
        runs[i].push_back(measure(*options[i], browsers, seconds, rng));
      }
    }
    for (std::size_t i = 0; i < options.size(); ++i) {
      const Row r = median(runs[i]);
      std::printf(
          "| %s | %d | %.0f | %.0f | %.3f | %.3f | %.0f / %.0f | %.1f | %.2f "
          "| %.2f | %.2f |\n",
          r.option.c_str(), r.present, r.sightings_per_s, r.written_per_s,
          r.db_cores, r.client_cores, r.write_p50_us, r.write_p99_us,
          r.late_p99_ms, r.read_p50_ms, r.read_db_ms, r.read_client_ms);
      for (const Row& run : runs[i]) {
        if (run.listed != static_cast<std::size_t>(browsers)) {
          std::printf("presence_bench: %s listed %zu of %d present\n",
                      run.option.c_str(), run.listed, browsers);
        }
      }
      std::fflush(stdout);
    }
  }
  options.clear();
#ifdef PARLEY_HAVE_HIREDIS
  if (redis.pid() > 0) {
    redis.Kill(SIGTERM);
    redis.Wait(5000);
  }
#endif
  pg.reset();
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return 0;
}

}  // namespace
}  // namespace parley::bench

int main(int argc, char** argv) { return parley::bench::run(argc, argv); }
