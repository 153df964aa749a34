// An online backup while clients post, with the sqlite3 shell and with
// `parley --backup`, and a restore from it, as the operator's guide
// describes them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/server_process.h"

namespace parley {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef PARLEY_TEST_SANITIZED
constexpr int kPostsPerClient = 150;
#else
constexpr int kPostsPerClient = 600;
#endif
constexpr int kClients = 4;

// The sqlite3 shell on PATH, or "" when there is none.
std::string sqliteShell() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/sqlite3";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

long msBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

struct Answered {
  std::string content;
  Clock::time_point at;  // when the reply had been read
};

// The backup commands: the shell's (`sqlite3 DB ".timeout 5000" ".backup
// COPY"`), which prints nothing, and the server's own (`parley --backup
// COPY config.json`), which prints one line.
enum class Tool { kShell, kParley };

// Puts `prefilled_rows` old messages into the server's database, then has
// kClients clients from 127.0.0.2, ... post kPostsPerClient messages each
// and runs the backup with `tool` once a third of the posts are answered.
// Checks the copy and returns the number of messages in it; prints the
// figures.
int backupDuringPosts(test::TestServer& server, Tool tool,
                      const std::string& copy, int prefilled_rows) {
  const std::string db = server.db_path();
  std::vector<std::string> command;
  if (tool == Tool::kShell) {
    const std::string shell = sqliteShell();
    EXPECT_FALSE(shell.empty())
        << "no sqlite3 shell on PATH (scripts/setup.sh installs it)";
    if (shell.empty()) return 0;
    command = {shell, db, ".timeout 5000", ".backup " + copy};
  } else {
    command = {PARLEY_BINARY, "--backup", copy, "config.json"};
  }
  EXPECT_EQ("", test::QueryDatabase(
                    db, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                        "FROM n WHERE x < " + std::to_string(prefilled_rows) +
                        ") INSERT INTO messages (ip_address, content) SELECT "
                        "'127.0.0.9', printf('old %d %0300d', x, 0) FROM n"));
  const int pages =
      std::atoi(test::QueryDatabase(db, "PRAGMA page_count").c_str());

  std::mutex mu;
  std::vector<Answered> answered;  // guarded by mu
  std::atomic<int> answered_count{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      test::HttpClient client(server.port(), "127.0.0." + std::to_string(c + 2));
      const std::string name = "poster" + std::to_string(c);
      if (client.Send("PUT", "/username", "{\"username\":\"" + name + "\"}")
              .status != 200) {
        failed += kPostsPerClient;
        return;
      }
      for (int i = 0; i < kPostsPerClient; ++i) {
        const std::string content = name + " #" + std::to_string(i);
        test::HttpReply r =
            client.Send("PUT", "/messages", "{\"message\":\"" + content + "\"}");
        if (r.status != 200) {
          ++failed;
          continue;
        }
        const Clock::time_point at = Clock::now();
        {
          std::lock_guard<std::mutex> lock(mu);
          answered.push_back({content, at});
        }
        ++answered_count;
      }
    });
  }

  constexpr int kPosts = kClients * kPostsPerClient;
  while (answered_count + failed < kPosts / 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Every post counted here was answered before `began`.
  const int answered_at_start = answered_count;
  const Clock::time_point began = Clock::now();
  test::RunResult backup =
      test::RunBinary(command, server.dir().path(), 120000);
  const Clock::time_point ended = Clock::now();
  const int answered_at_end = answered_count;
  for (std::thread& t : clients) t.join();
  Clock::time_point last_answer = began;
  for (const Answered& a : answered) last_answer = std::max(last_answer, a.at);

  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, backup.status) << backup.out << backup.err;
  if (tool == Tool::kShell) {
    EXPECT_EQ("", backup.out + backup.err);
  } else {
    EXPECT_EQ(0u, backup.out.find("Backup of " + db + " written to " + copy +
                                  ": "))
        << backup.out;
    EXPECT_EQ(1u, test::CountOf(backup.out, "\n")) << backup.out;
    EXPECT_EQ("", backup.err);
  }
  EXPECT_EQ("ok\n", test::QueryDatabase(copy, "PRAGMA integrity_check"));

  std::set<std::string> in_copy;
  {
    std::stringstream rows(test::QueryDatabase(copy, "SELECT content FROM messages"));
    for (std::string row; std::getline(rows, row);) in_copy.insert(row);
  }
  int before = 0;
  int missing = 0;
  for (const Answered& a : answered) {
    if (a.at >= began) continue;
    ++before;
    if (in_copy.count(a.content) == 0 && ++missing <= 3) {
      ADD_FAILURE() << "answered before the backup began but not in the copy: "
                    << a.content;
    }
  }
  if (missing > 0) {
    // Whether the live file holds them tells a copy of an old state from
    // posts that never reached the file.
    ADD_FAILURE() << missing << " such posts; the copy holds "
                  << in_copy.size() << " rows, the live file "
                  << test::QueryDatabase(db, "SELECT count(*) FROM messages")
                  << "; the backup printed: " << backup.out << backup.err;
  }
  EXPECT_GE(before, answered_at_start);
  const int posts_in_copy = static_cast<int>(in_copy.size()) - prefilled_rows;
  std::printf(
      "[ figures  ] %s backup of a %d-page database: %ld ms, %s; %d posts "
      "answered meanwhile; the copy holds %d of the %d posts, every one of "
      "the %d answered before it began%s%s\n",
      tool == Tool::kShell ? "sqlite3 .backup" : "parley --backup", pages,
      msBetween(began, ended),
      ended < last_answer ? "done while the posts went on"
                          : "done only after the last post",
      answered_at_end - answered_at_start, posts_in_copy, kPosts, before,
      tool == Tool::kParley ? "; " : "",
      tool == Tool::kParley ? backup.out.substr(0, backup.out.size() - 1).c_str()
                            : "");
  return static_cast<int>(in_copy.size());
}

// The shell's .backup copies 100 pages per step; a database of fewer pages
// is copied in one step, whatever the posts do.
TEST(BackupTest, ShellBackupOfSmallDatabaseDuringPostsHoldsEveryAnsweredMessage) {
  test::TestServer server;
  ASSERT_TRUE(server.ok()) << server.process().Stdout();
  backupDuringPosts(server, Tool::kShell, server.dir().File("backup.db"), 0);
}

// The server's own backup copies a few pages per step and waits while a
// writer holds the file; when the copy starts over it takes bigger steps,
// so it ends on a busy chat too, with every post answered before it began.
TEST(BackupTest, ParleyBackupOfLargeDatabaseDuringPostsHoldsEveryAnsweredMessage) {
  test::TestServer server;
  ASSERT_TRUE(server.ok()) << server.process().Stdout();
  const std::string copy = server.dir().File("copy.db");
  backupDuringPosts(server, Tool::kParley, copy, 20000);
  struct stat st;
  ASSERT_EQ(0, stat(copy.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_NE(0, access((copy + ".partial").c_str(), F_OK));
}

// Refusals: no database to copy, a destination that cannot be written.
TEST(BackupTest, ParleyBackupFailuresAreOneLineAndStatusOne) {
  test::TempDir dir;
  test::WriteFile(dir.File("config.json"),
                  R"({"paths": {"databasePath": "missing.db"}})");
  test::WriteFile(dir.File("pg.json"),
                  R"({"paths": {"databaseUrl": "host=/nowhere dbname=x"}})");
  struct Case {
    std::vector<std::string> args;
    std::string out_start;
  };
  const Case kCases[] = {
      {{PARLEY_BINARY, "--backup", "copy.db", "config.json"},
       "Backup failed: " + dir.File("missing.db") + ": unable to open"},
      {{PARLEY_BINARY, "--backup", "copy.db", "no.json"},
       "open no.json: no such file or directory"},
      {{PARLEY_BINARY, "--backup", "copy.db", "pg.json"},
       "the database is on PostgreSQL"},
  };
  for (const Case& c : kCases) {
    test::RunResult r = test::RunBinary(c.args, dir.path());
    EXPECT_EQ(1, r.status) << c.args[3];
    EXPECT_EQ(0u, r.out.find(c.out_start)) << r.out;
    EXPECT_EQ(1u, test::CountOf(r.out, "\n")) << r.out;
    EXPECT_NE(0, access(dir.File("copy.db").c_str(), F_OK));
    EXPECT_NE(0, access(dir.File("copy.db.partial").c_str(), F_OK));
  }
}

// A larger file takes several steps; a post committed between two of them
// makes the copy start over, so it finishes in the first quiet moment.
TEST(BackupTest, ShellBackupOfLargerDatabaseDuringPostsHoldsEveryAnsweredMessageAndRestores) {
  test::TestServer server;
  ASSERT_TRUE(server.ok()) << server.process().Stdout();
  const std::string copy = server.dir().File("backup.db");
  const int rows = backupDuringPosts(server, Tool::kShell, copy, 3000);

  // Restore: the server stopped, the copy written back into the database
  // file with the shell, the server started again.
  server.process().Kill(SIGTERM);
  ASSERT_NE(-1, server.process().Wait(10000));
  // Emptied first, so that what the server shows afterwards comes from the copy.
  ASSERT_EQ("", test::QueryDatabase(server.db_path(),
                                    "DELETE FROM users; DELETE FROM messages"));
  test::RunResult restore =
      test::RunBinary({sqliteShell(), server.db_path(), ".restore " + copy},
                      server.dir().path(), 60000);
  ASSERT_EQ(0, restore.status) << restore.out << restore.err;
  ASSERT_TRUE(server.Restart()) << server.process().Stdout();
  EXPECT_EQ("{\"length\":" + std::to_string(rows) + "}\n",
            test::Fetch(server.port(), "GET", "/messages/length").body);
  EXPECT_EQ("{\"hasUsername\":true,\"username\":\"poster0\"}\n",
            test::Fetch(server.port(), "GET", "/username/status", "", {}, "127.0.0.2")
                .body);
}

}  // namespace
}  // namespace parley
