// The server through Debian's PgBouncer in transaction mode, in front of
// the tests' PostgreSQL: the pooler refuses startup options and shares each
// database connection between the transactions of many clients, so no
// statement may outlive its transaction and the lock time-out is set inside
// each one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testutil/pg_test_server.h"
#include "testutil/server_process.h"

namespace parley {
namespace {

using test::PgSide;
using test::PgTestServer;
using test::ReportPostgresSkipped;
using test::ServerProcess;

constexpr const char* kPgBouncer = "/usr/sbin/pgbouncer";

// The value of `key` in a "key=value ..." connection string.
std::string valueOf(const std::string& url, const std::string& key) {
  const std::size_t at = url.rfind(key + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size() + 1;
  return url.substr(start, url.find(' ', start) - start);
}

// PgBouncer in transaction mode on a free loopback port, in front of the
// database `url` names, with fewer database connections than the server
// opens to it, and `extra` lines in its settings. Stopped by its pid.
class PgBouncer {
 public:
  PgBouncer(const std::string& url, const std::string& extra) {
    chmod(dir_.path().c_str(), 0755);  // read by the pooler's own user
    test::WriteFile(dir_.File("users.txt"), "\"parley\" \"\"\n");
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
      port_ = test::FreePort();
      test::WriteFile(dir_.File("pgbouncer.ini"),
                "[databases]\n"
                "pooled = host=" + valueOf(url, "host") +
                    " port=" + valueOf(url, "port") +
                    " dbname=" + valueOf(url, "dbname") + " user=parley\n"
                "[pgbouncer]\n"
                "listen_addr = 127.0.0.1\n"
                "listen_port = " + std::to_string(port_) + "\n"
                "unix_socket_dir =\n"
                "auth_type = trust\n"
                "auth_file = " + dir_.File("users.txt") + "\n"
                "pool_mode = transaction\n"
                "default_pool_size = 4\n"
                "max_client_conn = 400\n" + extra);
      process_ = std::make_unique<ServerProcess>();
      std::vector<std::string> args = {kPgBouncer};
      // It refuses to run as root.
      if (geteuid() == 0) args.insert(args.end(), {"-u", "postgres"});
      args.push_back(dir_.File("pgbouncer.ini"));
      ok_ = process_->Start(args, dir_.path()) && process_->WaitForPort(port_);
      if (!ok_) log_ += process_->Stderr();
    }
  }
  bool ok() const { return ok_; }
  const std::string& log() const { return log_; }
  std::string url() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=parley dbname=pooled";
  }

 private:
  test::TempDir dir_;
  int port_ = 0;
  bool ok_ = false;
  std::string log_;
  std::unique_ptr<ServerProcess> process_;
};

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// How the pooler treats the startup packet's options: refused (its
// default), or dropped unseen (so only the server's own look finds it).
class PgBouncerTest : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(
    Options, PgBouncerTest,
    testing::Values("", "ignore_startup_parameters = options\n"),
    [](const testing::TestParamInfo<const char*>& info) {
      return std::string(*info.param == '\0' ? "Refused" : "Ignored");
    });

TEST_P(PgBouncerTest, TransactionPoolingStoresEveryAnsweredPostOnce) {
  if (access(kPgBouncer, X_OK) != 0) {
    ReportPostgresSkipped("pgbouncer is not installed (apt-get install pgbouncer)");
    GTEST_SKIP();
  }
  std::string reason;
  PgTestServer* postgres = PgTestServer::Shared(&reason);
  if (postgres == nullptr) {
    ReportPostgresSkipped(reason);
    GTEST_SKIP() << reason;
  }
  const std::string direct = postgres->NewDatabase();
  PgBouncer bouncer(direct, GetParam());
  ASSERT_TRUE(bouncer.ok()) << bouncer.log();

  test::TempDir dir;
  const int port = test::FreePort();
  const std::string deploy = std::string(PARLEY_SOURCE_DIR) + "/deploy/";
  test::WriteFile(
      dir.File("config.json"),
      "{\"server\":{\"ipAddress\":\"127.0.0.1\",\"port\":" +
          std::to_string(port) + "},\"paths\":{\"databaseUrl\":" +
          jsonString(bouncer.url()) + ",\"indexJsPath\":" +
          jsonString(deploy + "root.js") + ",\"indexCssPath\":" +
          jsonString(deploy + "root.css") + ",\"indexHtmlPath\":" +
          jsonString(deploy + "index.html") + ",\"messagesHtmlPath\":" +
          jsonString(deploy + "messages.html") +
          "},\"options\":{\"messageMaxAge\":0,\"nameMaxLength\":24,"
          "\"lockWaitMilliseconds\":1000}}");
  ServerProcess server;
  ASSERT_TRUE(server.Start({PARLEY_BINARY, dir.File("config.json")}, dir.path()));
  ASSERT_TRUE(server.WaitForPort(port)) << server.Stdout();

#ifdef PARLEY_TEST_SANITIZED
  constexpr int kClients = 4, kPosts = 25;
#else
  constexpr int kClients = 8, kPosts = 100;
#endif
  std::vector<int> answered(kClients, 0);
  std::vector<std::vector<std::string>> answered_texts(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string ip = "127.0.0." + std::to_string(2 + c);
      test::HttpClient client(port, ip);
      const test::HttpReply named = client.Send(
          "PUT", "/username", "{\"username\":\"pooled" + std::to_string(c) + "\"}");
      EXPECT_EQ(200, named.status) << named.body;
      for (int k = 0; k < kPosts; ++k) {
        const std::string text = "post " + std::to_string(c) + "/" + std::to_string(k);
        const test::HttpReply posted =
            client.Send("PUT", "/messages", "{\"message\":\"" + text + "\"}");
        if (posted.status == 200) answered_texts[c].push_back(text);
        if (k % 10 == 9) {
          EXPECT_EQ(200, client.Send("GET", "/messages/length").status);
        }
      }
      answered[c] = static_cast<int>(answered_texts[c].size());
    });
  }
  for (std::thread& t : clients) t.join();

  PgSide side(direct);
  std::map<std::string, int> stored;
  const std::vector<std::string> texts =
      side.Column("SELECT convert_from(content, 'UTF8') FROM messages");
  for (const std::string& text : texts) ++stored[text];
  int total_answered = 0;
  int answered_once = 0;
  for (int c = 0; c < kClients; ++c) {
    total_answered += answered[c];
    for (const std::string& text : answered_texts[c]) {
      EXPECT_EQ(1, stored[text]) << text;
      answered_once += stored[text] == 1;
    }
  }
  const int duplicates = static_cast<int>(std::count_if(
      stored.begin(), stored.end(), [](const auto& e) { return e.second > 1; }));
  std::printf(
      "PgBouncer transaction mode (options %s): %d posts sent by %d clients, %d answered, "
      "%zu stored, %d answered posts stored exactly once, %d stored twice\n",
      *GetParam() == '\0' ? "refused" : "ignored", kClients * kPosts,
      kClients, total_answered, texts.size(), answered_once,
      duplicates);
  EXPECT_EQ(kClients * kPosts, total_answered) << server.Stdout();
  EXPECT_EQ(static_cast<std::size_t>(total_answered), texts.size());
  EXPECT_EQ(0, duplicates);

  // The lock time-out holds through the pooler: a post that waits for a
  // lock held elsewhere fails after it instead of waiting on (the lock is
  // let go after 30 s, should the wait not end).
  side.Exec("BEGIN; LOCK TABLE messages IN ACCESS EXCLUSIVE MODE");
  std::atomic<int> blocked_status{0};
  std::thread blocked([&] {
    blocked_status =
        test::Fetch(port, "PUT", "/messages", "{\"message\":\"blocked\"}", {},
                    "127.0.0.2")
            .status;
  });
  for (int waited = 0; waited < 300 && blocked_status == 0; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  side.Exec("ROLLBACK");
  blocked.join();
  EXPECT_EQ(500, blocked_status.load());
  const std::string out = server.Stdout();
  EXPECT_NE(std::string::npos, out.find("canceling statement due to lock timeout"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("prepared statement")) << out;
  EXPECT_EQ(std::string::npos, out.find("unsupported startup parameter")) << out;
}

}  // namespace
}  // namespace parley
