// Three servers on one PostgreSQL behind nginx, as scripts/cluster.sh starts
// them (round robin, not sticky): a registration race, every kind of write
// seen by every server at its next request (kept pages and counts
// included), presence shared by the servers, PostgreSQL stopped and started
// again under the running servers, and a server killed during a burst of
// posts. Prints its figures as "cluster: ..." lines.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/pg_test_server.h"
#include "testutil/server_process.h"
#include "util/file.h"

namespace parley {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::Fetch;
using test::HttpReply;

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// scripts/cluster.sh run in the background, stopped (SIGTERM: it stops
// nginx, the servers and PostgreSQL by their pids) when this object goes,
// or when the test process dies first.
class Cluster {
 public:
  // Starts it in `dir` and waits until it serves. Returns false with *why
  // set when it did not; *missing tells whether PostgreSQL 15 is absent.
  bool Start(const std::string& dir, std::string* why, bool* missing) {
    dir_ = dir;
    std::filesystem::create_directories(dir);
    out_ = dir + "/cluster.out";
    std::filesystem::remove(out_);  // an earlier run's
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      const std::string command =
          "exec " + shellQuoted(std::string(PARLEY_SOURCE_DIR) +
                                "/scripts/cluster.sh") +
          " --fast --binary " + shellQuoted(PARLEY_BINARY) + " --dir " +
          shellQuoted(dir) + " >" + shellQuoted(out_) + " 2>&1";
      execl("/bin/bash", "bash", "-c", command.c_str(), nullptr);
      _exit(127);
    }
    const auto give_up = steady_clock::now() + std::chrono::seconds(120);
    while (steady_clock::now() < give_up) {
      const std::string out = ReadWholeFile(out_);
      if (out.find("Chat at ") != std::string::npos) return parse(out, why);
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *missing = WIFEXITED(status) && WEXITSTATUS(status) == 77;
        *why = out;
        return false;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    *why = "cluster.sh did not start within 120 s: " + ReadWholeFile(out_);
    return false;
  }

  ~Cluster() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto give_up = steady_clock::now() + std::chrono::seconds(120);
    int status;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (steady_clock::now() > give_up) {
        ADD_FAILURE() << "cluster.sh did not stop";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  int nginx_port = 0;
  std::vector<int> ports;   // the servers'
  std::vector<pid_t> pids;  // the servers'
  std::vector<bool> alive;
  const std::string& dir() const { return dir_; }

 private:
  bool parse(const std::string& out, std::string* why) {
    const std::regex server(R"(Server \d+: http://127\.0\.0\.1:(\d+)/ \(pid (\d+),)");
    for (std::sregex_iterator it(out.begin(), out.end(), server), end;
         it != end; ++it) {
      ports.push_back(std::stoi((*it)[1]));
      pids.push_back(std::stoi((*it)[2]));
      alive.push_back(true);
    }
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(nginx: http://127\.0\.0\.1:(\d+)/)"))) {
      nginx_port = std::stoi(m[1]);
    }
    if (ports.size() == 3 && nginx_port != 0) return true;
    *why = "unexpected cluster.sh output: " + out;
    return false;
  }

  std::string dir_;
  std::string out_;
  pid_t pid_ = -1;
};

std::string nameBody(const std::string& name) {
  return "{\"username\":\"" + name + "\"}";
}
std::string messageBody(const std::string& text) {
  return "{\"message\":\"" + text + "\"}";
}

// The contents of the fragments of a message page, in order.
std::vector<std::string> contentsOf(const std::string& page) {
  std::vector<std::string> contents;
  const std::string open = "<span class=\"message\">";
  for (std::size_t at = page.find(open); at != std::string::npos;
       at = page.find(open, at)) {
    at += open.size();
    contents.push_back(page.substr(at, page.find("</span>", at) - at));
  }
  return contents;
}

// The shown time of the fragment whose content is `content` ("" if none).
std::string shownTimeOf(const std::string& page, const std::string& content) {
  const std::size_t at = page.find("<span class=\"message\">" + content + "<");
  if (at == std::string::npos) return "";
  const std::string open = "<span class=\"timestamp\">";
  const std::size_t time = page.rfind(open, at);
  return page.substr(time + open.size(), 19);
}

// The names of a /users reply, sorted (their order carries no meaning).
std::vector<std::string> namesOf(const std::string& body) {
  std::vector<std::string> names;
  const std::size_t open = body.find('[');
  const std::size_t close = body.rfind(']');
  if (open == std::string::npos || close == std::string::npos) return names;
  for (std::size_t at = body.find('"', open); at != std::string::npos && at < close;) {
    const std::size_t end = body.find('"', at + 1);
    names.push_back(body.substr(at + 1, end - at - 1));
    at = body.find('"', end + 1);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::time_t utcSeconds(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  return timegm(&tm);
}

class ClusterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* env = std::getenv("PARLEY_CLUSTER_DIR");
    std::string dir;
    if (env != nullptr && *env != '\0') {
      dir = env;
    } else {
      char pattern[] = "/tmp/parley_cluster_XXXXXX";
      if (mkdtemp(pattern) != nullptr) dir = pattern;
      chmod(pattern, 0755);  // PostgreSQL's user must reach its data inside
    }
    cluster_ = new Cluster();
    bool missing = false;
    if (!cluster_->Start(dir, &why_, &missing)) {
      if (missing) {
        test::ReportPostgresSkipped(why_);
        skipped_ = true;
      }
      delete cluster_;
      cluster_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (skipped_) GTEST_SKIP() << why_;
    ASSERT_NE(nullptr, cluster_) << why_;
  }

  static Cluster& c() { return *cluster_; }
  // One request through nginx from `client` (an address of 127/8).
  static HttpReply viaNginx(const std::string& client, std::string_view method,
                            std::string_view target, std::string_view body = "") {
    return Fetch(c().nginx_port, method, target, body, {}, client);
  }
  // One request straight to server `i` for `client`: nginx's address is a
  // trusted proxy, so the client is named by X-Forwarded-For.
  static HttpReply direct(std::size_t i, const std::string& client,
                          std::string_view method, std::string_view target,
                          std::string_view body = "") {
    return Fetch(c().ports[i], method, target, body,
                 {{"X-Forwarded-For", client}});
  }
  static std::vector<std::size_t> aliveServers() {
    std::vector<std::size_t> alive;
    for (std::size_t i = 0; i < c().ports.size(); ++i) {
      if (c().alive[i]) alive.push_back(i);
    }
    return alive;
  }
  // The server that answered a reply through nginx.
  static std::string upstreamOf(const HttpReply& r) {
    return std::string(r.header.Get("X-Parley-Upstream"));
  }
  // Sends a read through nginx until every live server has answered it,
  // and checks each answer with `check` (the next request at each server).
  template <typename Check>
  static void onEveryServerViaNginx(const std::string& client,
                                    const std::string& target, Check check) {
    std::set<std::string> answered;
    for (int i = 0; i < 60 && answered.size() < aliveServers().size(); ++i) {
      HttpReply r = viaNginx(client, "GET", target);
      ASSERT_EQ(200, r.status) << target;
      answered.insert(upstreamOf(r));
      check(r.body, upstreamOf(r));
    }
    EXPECT_EQ(aliveServers().size(), answered.size()) << target;
  }
  // Checks `check` on the next request at each server directly, and through
  // nginx at every server.
  template <typename Check>
  static void onEveryServer(const std::string& client, const std::string& target,
                            Check check) {
    for (std::size_t i : aliveServers()) {
      HttpReply r = direct(i, client, "GET", target);
      ASSERT_EQ(200, r.status) << target;
      check(r.body, "server " + std::to_string(i + 1));
    }
    onEveryServerViaNginx(client, target, check);
  }

  static Cluster* cluster_;
  static std::string why_;
  static bool skipped_;
};

Cluster* ClusterTest::cluster_ = nullptr;
std::string ClusterTest::why_;
bool ClusterTest::skipped_ = false;

TEST_F(ClusterTest, ARegistrationRaceForOneNameHasOneWinner) {
  constexpr int kRounds = 12;
  constexpr int kClients = 12;
  int won = 0;
  int refused = 0;
  int other = 0;
  std::map<std::string, int> by_server;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<HttpReply> replies(kClients);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        replies[i] = viaNginx("127.10." + std::to_string(round) + "." +
                                  std::to_string(i + 1),
                              "PUT", "/username",
                              nameBody("race" + std::to_string(round)));
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    int round_won = 0;
    for (const HttpReply& r : replies) {
      ++by_server[upstreamOf(r)];
      if (r.status == 200) {
        ++round_won;
      } else if (r.status == 409 &&
                 r.body == "{\"error\": \"Username already exists\"}\n") {
        ++refused;
      } else {
        ++other;
      }
    }
    EXPECT_EQ(1, round_won) << "round " << round;
    won += round_won;
  }
  std::printf("cluster: registration race: %d rounds of %d clients at once: "
              "%d registered, %d refused with 409, %d other;",
              kRounds, kClients, won, refused, other);
  for (const auto& [server, n] : by_server) std::printf(" %s answered %d", server.c_str(), n);
  std::printf("\n");
  EXPECT_EQ(kRounds, won);
  EXPECT_EQ(0, other);
  EXPECT_EQ(3u, by_server.size());
}

TEST_F(ClusterTest, EveryWriteShowsOnEveryServerAtTheNextRequest) {
  const std::string a = "127.11.0.1";
  const std::string b = "127.11.0.2";
  const std::string guest = "127.11.0.3";
  ASSERT_EQ(200, viaNginx(a, "PUT", "/username", nameBody("vis_a")).status);
  onEveryServer(a, "/username/status", [](const std::string& body, const std::string& at) {
    EXPECT_EQ("{\"hasUsername\":true,\"username\":\"vis_a\"}\n", body) << at;
  });
  // The name is taken on every server.
  for (std::size_t i : aliveServers()) {
    EXPECT_EQ(409, direct(i, b, "PUT", "/username", nameBody("vis_a")).status);
  }

  // A post, after every server has kept its page and count of the state
  // before it.
  const int before = [&] {
    const std::string body = viaNginx(guest, "GET", "/messages/length").body;
    return std::stoi(body.substr(body.find(':') + 1));
  }();
  const std::string count_before = "{\"length\":" + std::to_string(before) + "}\n";
  onEveryServer(guest, "/messages/length", [&](const std::string& body, const std::string& at) {
    EXPECT_EQ(count_before, body) << at;
  });
  onEveryServer(guest, "/messages", [](const std::string& page, const std::string& at) {
    EXPECT_EQ(std::string::npos, page.find(">vis-post<")) << at;
  });
  HttpReply posted = viaNginx(a, "PUT", "/messages", messageBody("vis-post"));
  ASSERT_EQ(200, posted.status);
  EXPECT_EQ("{\"from\":\"vis_a\",\"status\":\"Message received\"}\n", posted.body);
  const std::string count = "{\"length\":" + std::to_string(before + 1) + "}\n";
  onEveryServer(guest, "/messages/length", [&](const std::string& body, const std::string& at) {
    EXPECT_EQ(count, body) << at;
  });
  std::string id;
  onEveryServer(guest, "/messages", [&](const std::string& page, const std::string& at) {
    const std::size_t at_content = page.find("<span class=\"message\">vis-post<");
    ASSERT_NE(std::string::npos, at_content) << at;
    const std::size_t p = page.rfind("<p>", at_content);
    id = page.substr(p + 3, page.find("<br>", p) - p - 3);
    EXPECT_NE(std::string::npos,
              page.find("<span class=\"username\">vis_a</span>", p))
        << at;
  });

  // A rename: the new name on every server, the old one free everywhere.
  ASSERT_EQ(200, viaNginx(a, "PUT", "/username", nameBody("vis_renamed")).status);
  onEveryServer(a, "/username/status", [](const std::string& body, const std::string& at) {
    EXPECT_EQ("{\"hasUsername\":true,\"username\":\"vis_renamed\"}\n", body) << at;
  });
  onEveryServer(guest, "/messages", [](const std::string& page, const std::string& at) {
    EXPECT_NE(std::string::npos,
              page.find("<span class=\"username\">vis_renamed</span>"))
        << at;
    EXPECT_EQ(std::string::npos, page.find(">vis_a<")) << at;
  });
  ASSERT_EQ(200, viaNginx(b, "PUT", "/username", nameBody("vis_a")).status);
  for (std::size_t i : aliveServers()) {
    EXPECT_EQ(409, direct(i, guest, "PUT", "/username", nameBody("vis_a")).status);
  }

  // A zone change: the viewer's times in Tokyo, nine hours after UTC.
  ASSERT_EQ(200, viaNginx(a, "POST", "/timezone", "{\"timezone\":\"Asia/Tokyo\"}").status);
  const std::string utc = shownTimeOf(viaNginx(guest, "GET", "/messages").body, "vis-post");
  ASSERT_EQ(19u, utc.size());
  onEveryServer(a, "/messages", [&](const std::string& page, const std::string& at) {
    EXPECT_EQ(9 * 3600, utcSeconds(shownTimeOf(page, "vis-post")) - utcSeconds(utc)) << at;
  });

  // A delete.
  HttpReply deleted = viaNginx(a, "DELETE", "/messages", "{\"messageId\":\"" + id + "\"}");
  EXPECT_EQ(200, deleted.status) << deleted.body;
  const std::string count_after = "{\"length\":" + std::to_string(before) + "}\n";
  onEveryServer(guest, "/messages/length", [&](const std::string& body, const std::string& at) {
    EXPECT_EQ(count_after, body) << at;
  });
  onEveryServer(guest, "/messages", [](const std::string& page, const std::string& at) {
    EXPECT_EQ(std::string::npos, page.find(">vis-post<")) << at;
  });
  std::printf("cluster: a post, a rename, a zone change and a delete each "
              "seen at the next request on all %zu servers (directly and "
              "through nginx)\n",
              aliveServers().size());
}

// Clients seen by different servers: every server's /users lists them all,
// with their names, within a moment (a server writes its sightings every
// 250 ms and reads the list again after 500 ms), and always its caller; a
// client that stops polling leaves every list ten seconds after its last
// sighting, not before.
TEST_F(ClusterTest, PresenceListsTheClientsOfEveryServer) {
  constexpr int kClients = 9;  // three per server
  std::vector<std::string> clients;
  std::vector<std::string> expected;  // their names, "" for the guests
  for (int i = 0; i < kClients; ++i) {
    clients.push_back("127.14.0." + std::to_string(i + 1));
    if (i % 3 != 2) {
      const std::string name = "pres" + std::to_string(i);
      ASSERT_EQ(200, viaNginx(clients[i], "PUT", "/username", nameBody(name)).status);
      expected.push_back(name);
    } else {
      expected.push_back("");
    }
  }
  std::sort(expected.begin(), expected.end());
  // Whether a list holds exactly one entry per client of ours, with its
  // name (other tests' clients may be present too: more guests then).
  const auto holds_all = [&](const std::string& body) {
    const std::vector<std::string> names = namesOf(body);
    for (const std::string& name : expected) {
      const auto n = std::count(names.begin(), names.end(), name);
      const auto want = std::count(expected.begin(), expected.end(), name);
      if (name.empty() ? n < want : n != want) return false;
    }
    return true;
  };
  const auto ping_all = [&] {
    for (int i = 0; i < kClients; ++i) {
      ASSERT_EQ(200, direct(i % aliveServers().size(), clients[i], "GET", "/ping").status);
    }
  };
  ping_all();
  const auto pinged = steady_clock::now();
  // Each server's list: a guest observer of its own, who is always listed.
  long seen_ms = 0;
  for (std::size_t i : aliveServers()) {
    const std::string observer = "127.14.1." + std::to_string(i + 1);
    std::string body;
    const auto give_up = steady_clock::now() + std::chrono::seconds(30);
    while (steady_clock::now() < give_up) {
      HttpReply r = direct(i, observer, "GET", "/users");
      ASSERT_EQ(200, r.status);
      body = r.body;
      if (holds_all(body)) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_TRUE(holds_all(body)) << "server " << i + 1 << ": " << body;
    EXPECT_LE(kClients + 1, static_cast<int>(namesOf(body).size())) << body;
    seen_ms = std::max(seen_ms, test::MsSince(pinged));
  }
  // Through nginx, a new guest is listed at its first request, whichever
  // server answers.
  for (int k = 0; k < 6; ++k) {
    const std::string newcomer = "127.14.2." + std::to_string(k + 1);
    HttpReply r = viaNginx(newcomer, "GET", "/users");
    ASSERT_EQ(200, r.status);
    const std::vector<std::string> names = namesOf(r.body);
    EXPECT_LE(1, std::count(names.begin(), names.end(), "")) << r.body;
    EXPECT_TRUE(holds_all(r.body)) << upstreamOf(r) << ": " << r.body;
  }
  // Silence: the clients leave ten seconds after their last sighting (taken
  // from before it, so that gone_ms is never less than the time since).
  const auto last = steady_clock::now();
  ping_all();
  const std::string watcher = "127.14.3.1";
  long gone_ms = -1;
  while (test::MsSince(last) < 30000) {
    HttpReply r = viaNginx(watcher, "GET", "/users");
    ASSERT_EQ(200, r.status);
    const std::vector<std::string> names = namesOf(r.body);
    if (std::find(names.begin(), names.end(), "pres0") == names.end()) {
      gone_ms = test::MsSince(last);
      break;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_LE(9000, gone_ms) << "left before ten seconds";
  EXPECT_NE(-1, gone_ms) << "still listed 30 s after its last sighting";
  std::printf("cluster: presence: %d clients seen by %zu servers listed by "
              "every server within %ld ms of their pings, a newcomer at its "
              "first request; a silent client left the lists %ld ms after its "
              "last sighting\n",
              kClients, aliveServers().size(), seen_ms, gone_ms);
}

// PostgreSQL stopped under running servers: every endpoint answers as it
// does for a store that fails (a write 500 "Database error", a failed
// registration test 401, the listing empty), and once it is started again
// every server works on without a restart.
TEST_F(ClusterTest, PostgresStoppedAndStartedAgainUnderRunningServers) {
  const std::string r = "127.13.0.1";
  const std::string fresh = "127.13.0.2";
  ASSERT_EQ(200, viaNginx(r, "PUT", "/username", nameBody("restart_r")).status);
  ASSERT_EQ(200, viaNginx(r, "PUT", "/messages", messageBody("before-restart")).status);
  const std::string length = viaNginx(r, "GET", "/messages/length").body;
  const int before = std::stoi(length.substr(length.find(':') + 1));

  const std::string script = std::string(PARLEY_SOURCE_DIR) + "/scripts/postgres.sh";
  const std::string pg_dir = c().dir() + "/postgres";
  ASSERT_EQ(0, std::system((shellQuoted(script) + " stop " + shellQuoted(pg_dir)).c_str()));

  std::string page_template = ReadWholeFile(std::string(PARLEY_SOURCE_DIR) +
                                            "/deploy/messages.html");
  page_template.erase(page_template.find("{{body}}"), 8);
  struct Case {
    const char* method;
    const char* target;
    std::string client;
    std::string body;
    int status;
    std::string reply;
  };
  const Case kCases[] = {
      {"PUT", "/username", fresh, nameBody("restart_new"), 500,
       "{\"error\": \"Database error\"}\n"},
      {"PUT", "/username", r, nameBody("restart_other"), 500,
       "{\"error\": \"Database error\"}\n"},
      {"PUT", "/messages", r, messageBody("while-down"), 401,
       "{\"error\": \"IP " + r + " not registered with username\"}\n"},
      {"POST", "/timezone", r, "{\"timezone\":\"UTC\"}", 401,
       "{\"error\": \"User not registered\"}\n"},
      {"DELETE", "/messages", r, "{\"messageId\":\"1\"}", 404,
       "{\"error\": \"Unauthorized\"}\n"},
      {"GET", "/username/status", r, "", 200,
       "{\"hasUsername\":false,\"username\":\"\"}\n"},
      {"GET", "/messages/length", r, "", 200, "{\"length\":0}\n"},
      {"GET", "/messages", r, "", 200, page_template},
  };
  int answered = 0;
  for (const Case& k : kCases) {
    for (std::size_t i : aliveServers()) {
      HttpReply reply = direct(i, k.client, k.method, k.target, k.body);
      EXPECT_EQ(k.status, reply.status) << k.method << " " << k.target << " at " << i;
      EXPECT_EQ(k.reply, reply.body) << k.method << " " << k.target << " at " << i;
      ++answered;
    }
    HttpReply reply = viaNginx(k.client, k.method, k.target, k.body);
    EXPECT_EQ(k.status, reply.status) << k.method << " " << k.target;
    EXPECT_EQ(k.reply, reply.body) << k.method << " " << k.target;
    ++answered;
  }
  HttpReply users = viaNginx(r, "GET", "/users");
  EXPECT_EQ(200, users.status);
  EXPECT_EQ(0u, test::CountOf(users.body, "restart_r")) << users.body;

  const auto down_ended = steady_clock::now();
  ASSERT_EQ(0, std::system((shellQuoted(script) + " restart " + shellQuoted(pg_dir)).c_str()));
  const long restart_ms = test::MsSince(down_ended);
  for (std::size_t i : aliveServers()) {
    EXPECT_EQ(0, kill(c().pids[i], 0)) << "server " << i + 1 << " was restarted";
    EXPECT_EQ("{\"hasUsername\":true,\"username\":\"restart_r\"}\n",
              direct(i, r, "GET", "/username/status").body);
    EXPECT_EQ(200, direct(i, r, "PUT", "/messages", messageBody("after-restart")).status);
  }
  const std::string after = "{\"length\":" +
                            std::to_string(before + aliveServers().size()) + "}\n";
  onEveryServer(r, "/messages/length", [&](const std::string& body, const std::string& at) {
    EXPECT_EQ(after, body) << at;
  });
  EXPECT_EQ(200, viaNginx(fresh, "PUT", "/username", nameBody("restart_new")).status);
  std::printf("cluster: PostgreSQL stopped: %d requests at %zu servers and "
              "nginx answered as for a failing store (registrations 500 "
              "\"Database error\", posts and zone changes 401, deletes 404 "
              "\"Unauthorized\", empty listings); started again in %ld ms, "
              "every server served its next request without a restart\n",
              answered, aliveServers().size(), restart_ms);
}

// One server killed (SIGKILL) in the middle of a burst of posts through
// nginx: the clients go on through the other servers, every post answered
// 200 is stored exactly once, and none is stored twice.
TEST_F(ClusterTest, AServerKilledDuringABurstLosesNoAnsweredPost) {
  constexpr int kClients = 16;
  const auto client = [](int i) { return "127.12.0." + std::to_string(i + 1); };
  for (int i = 0; i < kClients; ++i) {
    ASSERT_EQ(200, viaNginx(client(i), "PUT", "/username",
                            nameBody("burst" + std::to_string(i)))
                       .status);
  }
  struct Post {
    std::string content;
    int status;
    bool after_kill;
    std::string upstream;
  };
  std::mutex mu;
  std::vector<Post> posts;
  std::atomic<bool> stop{false};
  std::atomic<bool> killed{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // One kept-alive connection to nginx per client, as a browser holds
      // one (and so as few ports as the run needs).
      auto connection = std::make_unique<test::HttpClient>(c().nginx_port, client(i));
      for (int n = 0; !stop.load(); ++n) {
        const std::string content = "burst-" + std::to_string(i) + "-" + std::to_string(n);
        const bool after = killed.load();
        HttpReply r = connection->Send("PUT", "/messages", messageBody(content));
        // nginx closes a connection after its 1000th request.
        if (!r.ok || r.header.Get("Connection") == "close") {
          connection = std::make_unique<test::HttpClient>(c().nginx_port, client(i));
        }
        std::lock_guard<std::mutex> lock(mu);
        posts.push_back({content, r.ok ? r.status : 0, after, upstreamOf(r)});
      }
    });
  }
  // Until `want` posts sent before (or after) the kill are answered 200.
  const auto wait_answered = [&](bool after, int want) {
    const auto give_up = steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        const auto n = std::count_if(posts.begin(), posts.end(), [after](const Post& p) {
          return p.status == 200 && p.after_kill == after;
        });
        if (n >= want || steady_clock::now() > give_up) return;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  };
  constexpr int kAnsweredEach = 100 * kClients;  // before and after the kill
  wait_answered(false, kAnsweredEach);
  const std::size_t victim = 1;
  ASSERT_EQ(0, kill(c().pids[victim], SIGKILL));
  killed = true;
  c().alive[victim] = false;
  wait_answered(true, kAnsweredEach);
  stop = true;
  for (std::thread& t : threads) t.join();

  HttpReply page = viaNginx(client(0), "GET", "/messages");
  ASSERT_EQ(200, page.status);
  std::map<std::string, int> stored;
  for (const std::string& content : contentsOf(page.body)) ++stored[content];

  int answered = 0, failed = 0, answered_after = 0, failed_after = 0;
  int lost = 0, twice = 0, unanswered_stored = 0;
  std::map<std::string, int> by_server;
  std::map<int, int> failures;
  for (const Post& p : posts) {
    const int n = stored.count(p.content) ? stored[p.content] : 0;
    if (n > 1) ++twice;
    if (p.status == 200) {
      ++answered;
      if (p.after_kill) ++answered_after;
      ++by_server[p.upstream];
      if (n == 0) ++lost;
    } else {
      ++failed;
      ++failures[p.status];
      if (p.after_kill) ++failed_after;
      if (n == 1) ++unanswered_stored;
    }
  }
  std::printf("cluster: server %zu killed during a burst of %zu posts from %d "
              "clients: %d answered 200 (%d after the kill), %d not (%d after "
              "the kill;",
              victim + 1, posts.size(), kClients, answered, answered_after,
              failed, failed_after);
  for (const auto& [status, n] : failures) std::printf(" %d x %d", n, status);
  std::printf("), of those %d stored all the same; %d answered posts lost, %d "
              "stored twice; answered by",
              unanswered_stored, lost, twice);
  for (const auto& [server, n] : by_server) std::printf(" %s: %d", server.c_str(), n);
  std::printf("\n");
  EXPECT_EQ(0, lost);
  EXPECT_EQ(0, twice);
  EXPECT_GE(answered_after, kAnsweredEach);
  // The burst went on through the others: few posts failed after the kill.
  EXPECT_LE(failed_after, kClients + 4);
}

}  // namespace
}  // namespace parley
