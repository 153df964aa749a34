// Faults around the real binary: a database that is missing, not a
// database or locked by another process; a kill in the middle of a burst of
// posts; clients that vanish mid-request or mid-reply; huge bodies; and a
// connection thread that cannot be made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/gunzip.h"
#include "testutil/server_process.h"

namespace parley {
namespace {

using test::Fetch;
using test::HttpReply;
using test::TempDir;
using test::WriteFile;

using Clock = std::chrono::steady_clock;

// Compared byte for byte, final newline included, with the body of replies whose store write
// fails; in the cases below it comes with status 500.
const std::string kDatabaseError = "{\"error\": \"Database error\"}\n";

// The server's threads and descriptors at rest: after a client burst the
// thread count must come back to this, and the descriptors too, give or
// take the pool's idle SQLite connections.
struct Resources {
  // Both fields start at -1, so a value that was never filled in cannot be taken for a real count.
  long threads = -1;
  int fds = -1;
};

Resources resourcesOf(pid_t pid) {
  return {test::ProcStatusValue(pid, "Threads"), test::OpenFdCount(pid)};
}

#ifdef PARLEY_TEST_SANITIZED
constexpr int kSettleMs = 30000;  // sanitized threads end slowly
#else
constexpr int kSettleMs = 5000;
#endif

// Waits until the server is back at `base` threads and at most `fd_slack`
// more descriptors than `base`, or kSettleMs pass.
Resources settle(pid_t pid, const Resources& base, int fd_slack) {
  // Threads are waited for first, then descriptors with a round budget of their own: 5000 / 20 =
  // 250 rounds, or 1500 in a sanitized build. The result does not tell whether the server settled,
  // so callers must compare it with `base` themselves.
  test::WaitForStatusAtMost(pid, "Threads", base.threads, kSettleMs);
  Resources now = resourcesOf(pid);
  for (int i = 0; i < kSettleMs / 20 && now.fds > base.fds + fd_slack; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = resourcesOf(pid);
  }
  return now;
}

// The server's resources once its threads are back at `ready_threads`, the
// count of the ready server before its first request, or below (a
// connection thread, of the start's port probe or of a reply, may still be
// ending).
Resources resting(pid_t pid, long ready_threads) {
  test::WaitForStatusAtMost(pid, "Threads", ready_threads, kSettleMs);
  return resourcesOf(pid);
}

// Waits until no thread of the server but those in `before` runs, or
// kSettleMs pass; returns how many others still run.
long waitForNewThreadsToEnd(pid_t pid, const std::set<long>& before) {
  const auto others = [&] {
    long n = 0;
    for (long id : test::ThreadIds(pid)) n += before.count(id) == 0;
    return n;
  };
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
  while (others() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return others();
}

// A wait of zero length that yields -1 means there is no exit status yet, so the process still
// runs. A process that has ended gives its status instead, such as 128 plus the signal number
// after a kill.
bool alive(test::ServerProcess& p) { return p.Wait(0) == -1; }

// A server on a configuration of the test's own, for a database path that
// TestServer does not offer.
class ConfiguredServer {
 public:
  // Prepares the files but starts nothing. `database_path` is pasted into the JSON unescaped, so
  // it must hold no quotes or backslashes; a relative path is taken from the temporary directory,
  // where the server is run.
  explicit ConfiguredServer(const std::string& database_path) {
    // The port is chosen once and written into the configuration, so every later Start() listens
    // on the same one.
    port_ = test::FreePort();
    WriteFile(dir_.File("index.html"), "<!doctype html><title>chat</title>\n");
    WriteFile(dir_.File("root.js"), "console.log('chat');\n");
    WriteFile(dir_.File("root.css"), "body { margin: 0; }\n");
    // The page template: with no messages `{{body}}` becomes nothing, which gives the
    // `<html><body></body></html>` that the first test expects.
    WriteFile(dir_.File("messages.html"),
              "<html><body>{{body}}</body></html>\n");
    WriteFile(dir_.File("config.json"),
              "{\"server\": {\"ipAddress\": \"127.0.0.1\", \"port\": " +
                  std::to_string(port_) +
                  "}, \"paths\": {\"databasePath\": \"" + database_path +
                  "\", \"indexHtmlPath\": \"index.html\", \"indexJsPath\": "
                  "\"root.js\", \"indexCssPath\": \"root.css\", "
                  "\"messagesHtmlPath\": \"messages.html\"}, \"options\": "
                  "{\"nameMaxLength\": 20, \"messageMaxAge\": 60}}");
  }

  // Each call replaces the process object but keeps the directory and port, so a second call is a
  // restart on the same database. The earlier process must have been killed and waited for, or the
  // port may still be taken.
  bool Start() {
    process_ = std::make_unique<test::ServerProcess>();
    return process_->Start({PARLEY_BINARY, "config.json"}, dir_.path()) &&
           process_->WaitForPort(port_, 20000);
  }

  const TempDir& dir() const { return dir_; }
  int port() const { return port_; }
  // Valid only after Start(), since the pointer is null until then.
  test::ServerProcess& process() { return *process_; }

 private:
  TempDir dir_;
  int port_ = 0;
  // Declared after `dir_` and so destroyed before it: the process object goes while the directory
  // it was started in still exists.
  std::unique_ptr<test::ServerProcess> process_;
};

// One request with the exact status and body it must get. The failure text is not part of the row,
// because one call of expectExchanges looks for the same text throughout its table.
struct Exchange {
  const char* method;
  const char* target;
  const char* body;
  int status;
  std::string reply;
  bool uses_store;  // each store statement that fails prints a line
};

// Sends each request of `table` from 127.0.0.1 and checks its reply and that
// the server printed `failure` only for the requests that use the store.
// The server prints the first few identical failures of a second and
// counts the rest, so only the table's first request that uses the store
// must print (the window of the start-up's own failure line has closed by
// then: the table waits for it).
void expectExchanges(test::ServerProcess& p, int port,
                     const std::vector<Exchange>& table,
                     const std::string& failure) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  bool first = true;
  for (const Exchange& e : table) {
    const std::size_t before = test::CountOf(p.Stdout(), failure);
    HttpReply r = Fetch(port, e.method, e.target, e.body);
    EXPECT_EQ(e.status, r.status) << e.method << " " << e.target;
    EXPECT_EQ(e.reply, r.body) << e.method << " " << e.target;
    const std::size_t printed = test::CountOf(p.Stdout(), failure) - before;
    if (e.uses_store) {
      if (first) {
        EXPECT_GE(printed, 1u) << e.method << " " << e.target << ": "
                               << failure;
      }
      first = false;
    } else {
      EXPECT_EQ(0u, printed) << e.method << " " << e.target << ": " << failure;
    }
  }
}

// Goes through three states of one database path: no directory, a directory with an empty file,
// and a restart that makes the tables. Requests must be answered in each of them, and only the
// last may store anything.
TEST(FaultsTest, MissingDatabaseDirectoryGivesEmptyResultsUntilItExists) {
  ConfiguredServer s("data/chat.db");
  const std::string db = s.dir().File("data/chat.db");
  ASSERT_TRUE(s.Start()) << s.process().Stdout();
  // The table creations fail silently; the purge prints its failure.
  const std::string cannot_open =
      "unable to open database file: no such file or directory\n";
  EXPECT_EQ(1u, test::CountOf(s.process().Stdout(), cannot_open))
      << s.process().Stdout();

  // Reads turn into empty results with status 200, while registering a name gives 500. Posting a
  // message or a time zone gives 401 instead, because a user lookup that fails is answered like an
  // unknown user.
  const std::vector<Exchange> missing = {
      {"GET", "/username/status", "", 200,
       "{\"hasUsername\":false,\"username\":\"\"}\n", true},
      {"GET", "/messages/length", "", 200, "{\"length\":0}\n", true},
      {"GET", "/messages", "", 200, "<html><body></body></html>\n", true},
      {"PUT", "/username", "{\"username\":\"ann\"}", 500, kDatabaseError, true},
      {"PUT", "/messages", "{\"message\":\"hi\"}", 401,
       "{\"error\": \"IP 127.0.0.1 not registered with username\"}\n", true},
      {"POST", "/timezone", "{\"timezone\":\"UTC\"}", 401,
       "{\"error\": \"User not registered\"}\n", true},
      {"GET", "/root.js", "", 200, "console.log('chat');\n", false},
  };
  expectExchanges(s.process(), s.port(), missing, cannot_open);
  // SQLite creates a missing file but not a missing directory, so none of the requests above may
  // have left a database behind.
  EXPECT_FALSE(std::filesystem::exists(db));

  // Once the directory exists the next statement creates an empty file, but
  // the tables come only with the next start.
  std::filesystem::create_directory(s.dir().File("data"));
  // The server has not been restarted, so the change of message from "unable to open" to "no such
  // table" shows that it tries the path again for later statements.
  expectExchanges(s.process(), s.port(),
                  {{"PUT", "/username", "{\"username\":\"ann\"}", 500,
                    kDatabaseError, true}},
                  "no such table: users\n");
  expectExchanges(
      s.process(), s.port(),
      {{"GET", "/messages/length", "", 200, "{\"length\":0}\n", true}},
      "no such table: messages\n");
  EXPECT_TRUE(std::filesystem::exists(db));
  // An empty schema listing proves that the file was created without any tables, which is why the
  // restart below is needed.
  EXPECT_EQ("", test::QueryDatabase(db, "SELECT name FROM sqlite_master"));

  s.process().Kill();
  s.process().Wait();
  ASSERT_TRUE(s.Start());
  const std::vector<Exchange> restarted = {
      {"PUT", "/username", "{\"username\":\"ann\"}", 200,
       "{\"status\":\"Username registered\"}\n", false},
      {"PUT", "/messages", "{\"message\":\"hi\"}", 200,
       "{\"from\":\"ann\",\"status\":\"Message received\"}\n", false},
      {"GET", "/messages/length", "", 200, "{\"length\":1}\n", false},
  };
  // Every row has `uses_store` false, so no new newline at all may appear in the output: the
  // restarted server must answer these without printing a single line.
  expectExchanges(s.process(), s.port(), restarted, "\n" /* nothing new */);
}

TEST(FaultsTest, FileThatIsNotADatabaseIsReportedAndServingGoesOn) {
  test::TestServer s("\"nameMaxLength\": 20, \"messageMaxAge\": 60");
  ASSERT_TRUE(s.ok());
  // The server is stopped before its file is replaced, so that the new process meets the junk from
  // its first statement on.
  s.process().Kill();
  s.process().Wait();
  std::string junk;
  // 512 lines of 26 bytes make 13312 bytes, well beyond the 100-byte SQLite header. An empty file
  // would not do, since SQLite takes that for a new database.
  for (int i = 0; i < 512; ++i) junk += "this is no database file.\n";
  WriteFile(s.db_path(), junk);
  ASSERT_TRUE(s.Restart());
  const std::string out = s.process().Stdout();
  // The purge at start-up already met the file.
  EXPECT_NE(std::string::npos,
            out.find("Config loaded\nfile is not a database\n"))
      << out;
  const std::vector<Exchange> table = {
      {"GET", "/messages/length", "", 200, "{\"length\":0}\n", true},
      {"GET", "/username/status", "", 200,
       "{\"hasUsername\":false,\"username\":\"\"}\n", true},
      {"PUT", "/username", "{\"username\":\"ann\"}", 500, kDatabaseError, true},
      {"GET", "/root.css", "", 200, "body { margin: 0; }\n", false},
      {"GET", "/ping", "", 200, "", false},
  };
  expectExchanges(s.process(), s.port(), table, "file is not a database\n");
  EXPECT_TRUE(alive(s.process()));
  std::ifstream in(s.db_path(), std::ios::binary);
  // Stream buffer iterators keep whitespace and newlines, which the exact comparison needs. The
  // extra parentheses stop the line from being parsed as a function declaration.
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(junk, kept);  // never overwritten
}

TEST(FaultsTest, WritesFailAfterTheBusyTimeOutWhileAnotherProcessHoldsTheLock) {
  // Long enough beside the reads below (two waits of 250 ms for the write
  // in progress) to leave them a margin on a slow machine.
  constexpr long kLockWaitMs = 3000;
  test::TestServer s("\"nameMaxLength\": 20, \"lockWaitMilliseconds\": " +
                     std::to_string(kLockWaitMs));
  ASSERT_TRUE(s.ok());
  const std::string status_kay =
      "{\"hasUsername\":true,\"username\":\"kay\"}\n";
  ASSERT_EQ(200, Fetch(s.port(), "PUT", "/username", "{\"username\":\"kay\"}",
                       {}, "127.0.0.2")
                     .status);

  test::HeldWriteLock lock(s.db_path());
  ASSERT_TRUE(lock.held());
  struct Write {
    const char* target;
    const char* method;
    const char* body;
    const char* from;
  };
  const Write kWrites[] = {
      {"/username", "PUT", "{\"username\":\"newbie\"}", "127.0.0.3"},  // add
      {"/username", "PUT", "{\"username\":\"renamed\"}", "127.0.0.2"},
      {"/timezone", "POST", "{\"timezone\":\"Asia/Tokyo\"}", "127.0.0.2"},
      {"/messages", "PUT", "{\"message\":\"lost\"}", "127.0.0.2"},
  };
  for (const Write& w : kWrites) {
    // While the write waits out the busy time-out, reads are answered.
    std::atomic<bool> done{false};
    long read_ms = -1;
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (std::string(w.target) == "/messages") {
        Clock::time_point start = Clock::now();
        HttpReply length = Fetch(s.port(), "GET", "/messages/length");
        HttpReply status =
            Fetch(s.port(), "GET", "/username/status", "", {}, "127.0.0.2");
        read_ms = test::MsSince(start);
        EXPECT_EQ("{\"length\":0}\n", length.body);
        EXPECT_EQ(status_kay, status.body);
        EXPECT_FALSE(done.load());
      }
    });
    Clock::time_point start = Clock::now();
    HttpReply r = Fetch(s.port(), w.method, w.target, w.body, {}, w.from);
    const long ms = test::MsSince(start);
    done = true;
    reader.join();
    EXPECT_EQ(500, r.status) << w.method << " " << w.target;
    EXPECT_EQ(kDatabaseError, r.body) << w.method << " " << w.target;
    EXPECT_GE(ms, kLockWaitMs - 100) << w.method << " " << w.target;
    std::printf("[ figures  ] %s %s failed after %ld ms\n", w.method, w.target,
                ms);
    if (read_ms >= 0) {
      std::printf("[ figures  ] two reads during the wait took %ld ms\n",
                  read_ms);
    }
  }
  EXPECT_EQ(4u, test::CountOf(s.process().Stdout(), "database is locked\n"));
  EXPECT_EQ(
      status_kay,
      Fetch(s.port(), "GET", "/username/status", "", {}, "127.0.0.2").body);

  lock.Release();
  EXPECT_EQ(
      "127.0.0.2|kay|America/New_York\n",
      test::QueryDatabase(s.db_path(),
                          "SELECT ip_address, username, timezone FROM users"));
  EXPECT_EQ("", test::QueryDatabase(s.db_path(), "SELECT * FROM messages"));
  HttpReply after = Fetch(s.port(), "PUT", "/messages",
                          "{\"message\":\"kept\"}", {}, "127.0.0.2");
  EXPECT_EQ(200, after.status);
  EXPECT_EQ("127.0.0.2|kept\n",
            test::QueryDatabase(s.db_path(),
                                "SELECT ip_address, content FROM messages"));
}

// Clients note a post only after its reply has come, then the server is killed without warning.
// Every noted post must be in the file after a restart, while a stored post without a reply is
// allowed.
TEST(FaultsTest, KillDuringABurstOfPostsKeepsEveryAnsweredPost) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  constexpr int kClients = 8;
  for (int c = 0; c < kClients; ++c) {
    ASSERT_EQ(200, Fetch(s.port(), "PUT", "/username",
                         "{\"username\":\"c" + std::to_string(c) + "\"}", {},
                         "127.0.0." + std::to_string(c + 2))
                       .status);
  }
  std::mutex mu;
  std::vector<std::string> answered;  // guarded by mu
  // Kept beside `answered` so that the main thread can poll the progress without taking the mutex.
  std::atomic<int> count{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      test::HttpClient client(s.port(), "127.0.0." + std::to_string(c + 2));
      // The bound is only a stop for a run that goes wrong; normally a client leaves the loop when
      // its request fails after the kill. Each client sends its next post after the reply to the
      // last, so it has at most one unanswered.
      for (int i = 0; i < 100000; ++i) {
        const std::string tag =
            "tag-" + std::to_string(c) + "-" + std::to_string(i);
        HttpReply r =
            client.Send("PUT", "/messages", "{\"message\":\"" + tag + "\"}");
        if (!r.ok) return;  // the server is gone
        if (r.status == 200 &&
            r.body.find("Message received") != std::string::npos) {
          std::lock_guard<std::mutex> lock(mu);
          answered.push_back(tag);
          ++count;
        }
      }
    });
  }
  // Kill once the burst is well under way.
  Clock::time_point start = Clock::now();
  while (count < 400 && test::MsSince(start) < 20000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be caught, so the server gets no chance to finish a write or close the
  // database.
  s.process().Kill(SIGKILL);
  // After the joins nobody else touches `answered`, so it is read below without the mutex.
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(128 + SIGKILL, s.process().Wait());

  ASSERT_TRUE(s.Restart());
  // The restart rolled back any hot journal; the file must be whole.
  EXPECT_EQ("ok\n", test::QueryDatabase(s.db_path(), "PRAGMA integrity_check"));
  std::string rows =
      test::QueryDatabase(s.db_path(), "SELECT content FROM messages");
  std::set<std::string> stored;
  std::size_t lines = 0;
  for (std::size_t at = 0, end;
       (end = rows.find('\n', at)) != std::string::npos; at = end + 1) {
    stored.insert(rows.substr(at, end - at));
    ++lines;
  }
  // The set drops repeated tags, so it matches the line count only if each tag was stored once.
  // Tags hold no newline, so one line is one message.
  EXPECT_EQ(lines, stored.size());  // no post stored twice
  std::size_t missing = 0;
  // The comparison adds 1 for each answered tag that is not in the file.
  for (const std::string& tag : answered) missing += stored.count(tag) == 0;
  EXPECT_EQ(0u, missing);
  // At most one post per client was in flight at the kill.
  EXPECT_LE(stored.size(), answered.size() + kClients);
  EXPECT_EQ("{\"length\":" + std::to_string(stored.size()) + "}\n",
            Fetch(s.port(), "GET", "/messages/length").body);
  std::printf(
      "[ figures  ] SIGKILL after %ld ms: %zu posts answered, %zu stored, "
      "%zu answered but missing, integrity ok\n",
      test::MsSince(start), answered.size(), stored.size(), missing);
}

// Stores `count` messages of about `size` bytes straight into the file.
void fillMessages(const std::string& db_path, int count, std::size_t size) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db_path.c_str(), &db));
  sqlite3_busy_timeout(db, 5000);
  // A single transaction spares a commit to disk for every row, which would make thousands of
  // inserts slow.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (ip_address, content) VALUES (?, ?)",
                     -1, &stmt, nullptr);
  const std::string content(size, 'm');
  for (int i = 0; i < count; ++i) {
    // SQLITE_STATIC tells SQLite not to copy the text, so it must stay valid while it is bound;
    // the literal and `content` both outlive the statement.
    sqlite3_bind_text(stmt, 1, "127.0.0.2", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, content.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(stmt);
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(db);
}

TEST(FaultsTest, ClientsThatVanishMidRequestOrMidReplyLeakNothing) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  const pid_t pid = s.process().pid();
  const long ready_threads = test::ProcStatusValue(pid, "Threads");
  ASSERT_EQ(200, Fetch(s.port(), "PUT", "/username", "{\"username\":\"kay\"}",
                       {}, "127.0.0.2")
                     .status);
  // Megabytes of page: far more than the socket buffers hold.
#ifdef PARLEY_TEST_SANITIZED
  constexpr int kMessages = 500;
  const int rounds = 4;
#else
  constexpr int kMessages = 2000;
  const int rounds = 10;
#endif
  fillMessages(s.db_path(), kMessages, 2000);
  ASSERT_EQ(200, Fetch(s.port(), "GET", "/messages/length").status);
  const Resources base = resting(pid, ready_threads);
  const std::set<long> base_threads = test::ThreadIds(pid);

  const std::string page_get = "GET /messages HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string page_gzip =
      "GET /messages HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n";
  struct Cut {
    const char* what;
    std::string sent;  // bytes sent before vanishing
    std::size_t read;  // reply bytes read before vanishing
  };
  const Cut kCuts[] = {
      {"headers cut", "PUT /messages HTTP/1.1\r\nHost: x\r\nContent-Len", 0},
      {"body cut",
       "PUT /messages HTTP/1.1\r\nHost: x\r\nContent-Length: 100000"
       "\r\n\r\n{\"message\":\"partial",
       0},
      {"body cut, name",
       "PUT /username HTTP/1.1\r\nHost: x\r\nContent-Length: 50"
       "\r\n\r\n{\"user",
       0},
      {"body cut, ignored",
       "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: "
       "1000000\r\n\r\nxxxx",
       0},
      {"body cut, continue",
       "PUT /messages HTTP/1.1\r\nHost: x\r\nExpect: "
       "100-continue\r\nContent-Length: 10\r\n\r\n",
       0},
      {"reply cut", page_get, 1000},
      {"reply cut, gzip", page_gzip, 1000},
      {"reply unread", page_get, 0},
      {"reply unread, gzip", page_gzip, 0},
  };
  for (const Cut& cut : kCuts) {
    for (int i = 0; i < rounds; ++i) {
      int fd = test::ConnectSocket(s.port(), "127.0.0.2", 4096);
      ASSERT_GE(fd, 0) << cut.what;
      test::SendAll(fd, cut.sent);
      std::size_t got = 0;
      char buf[512];
      while (got < cut.read) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (cut.read == 0 &&
          cut.sent.find("/messages HTTP/1.1\r\nHost: x\r\n\r\n") !=
              std::string::npos) {
        // Let the server start its reply before the client goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::close(fd);
    }
    EXPECT_TRUE(alive(s.process())) << cut.what;
  }
  // The listener accepts in arrival order: once a later connection is
  // answered, every cut one has been accepted and has its thread.
  ASSERT_EQ(200, Fetch(s.port(), "GET", "/ping").status);
  // Every thread the cut connections had has ended (and of those the server
  // had before, some may have ended too).
  EXPECT_EQ(0, waitForNewThreadsToEnd(pid, base_threads));
  const Resources after = settle(pid, base, 2);
  EXPECT_LE(after.threads, base.threads);
  // The pool may keep up to two idle SQLite connections open.
  EXPECT_LE(after.fds, base.fds + 2);
  EXPECT_EQ("{\"length\":" + std::to_string(kMessages) + "}\n",
            Fetch(s.port(), "GET", "/messages/length").body);
  HttpReply page =
      Fetch(s.port(), "GET", "/messages", "", {{"Accept-Encoding", "gzip"}});
  bool ok = false;
  EXPECT_EQ(static_cast<std::size_t>(kMessages),
            test::CountOf(test::Gunzip(page.body, &ok), "<p>"));
  EXPECT_TRUE(ok);
  EXPECT_EQ("", s.process().Stderr());
  std::printf(
      "[ figures  ] %zu cut connections: threads %ld -> %ld, fds %d -> %d\n",
      std::size(kCuts) * rounds, base.threads, after.threads, base.fds,
      after.fds);
}

TEST(FaultsTest, FiftyMegabyteBodiesAreServedAndTheirMemoryReleased) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(200, Fetch(s.port(), "PUT", "/username", "{\"username\":\"kay\"}",
                       {}, "127.0.0.2")
                     .status);
  const pid_t pid = s.process().pid();
  const long rss_before = test::ProcStatusValue(pid, "VmRSS");
  constexpr std::size_t kSize = 50u << 20;
  const std::string big_text(kSize, 'b');
  const std::string big_json = "{\"message\":\"" + big_text + "\"}";

  // Bodies that are not read to their end close their connections after
  // the reply.
  HttpReply ping =
      Fetch(s.port(), "POST", "/ping", big_text, {}, "127.0.0.2");
  EXPECT_EQ(200, ping.status);
  HttpReply invalid =
      Fetch(s.port(), "PUT", "/messages", big_text, {}, "127.0.0.2");
  EXPECT_EQ(400, invalid.status);
  EXPECT_EQ("{\"error\": \"Invalid JSON\"}\n", invalid.body);
  // A body read to its end keeps its connection.
  test::HttpClient client(s.port(), "127.0.0.2");
  HttpReply posted = client.Send("PUT", "/messages", big_json);
  EXPECT_EQ(200, posted.status);
  EXPECT_EQ("{\"from\":\"kay\",\"status\":\"Message received\"}\n",
            posted.body);
  EXPECT_EQ("{\"length\":1}\n", client.Send("GET", "/messages/length").body);
  HttpReply unregistered =
      Fetch(s.port(), "PUT", "/messages", big_json, {}, "127.0.0.3");
  EXPECT_EQ(401, unregistered.status);
  EXPECT_EQ(
      std::to_string(kSize) + "\n",
      test::QueryDatabase(s.db_path(), "SELECT length(content) FROM messages"));
  EXPECT_TRUE(alive(s.process()));

  EXPECT_EQ("", s.process().Stderr());
  // The memory of the bodies goes back to the system once their requests
  // have ended.
  long rss_after = test::ProcStatusValue(pid, "VmRSS");
#ifndef PARLEY_TEST_SANITIZED
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rss_after - rss_before >= 50L * 1024 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rss_after = test::ProcStatusValue(pid, "VmRSS");
  }
#endif
  const long hwm = test::ProcStatusValue(pid, "VmHWM");
  std::printf(
      "[ figures  ] 50 MiB bodies: VmRSS %ld KiB before, %ld KiB after, "
      "VmHWM %ld KiB\n",
      rss_before, rss_after, hwm);
#ifndef PARLEY_TEST_SANITIZED
  // The bodies are not kept: what stays is below one body's size.
  EXPECT_LT(rss_after - rss_before, 50L * 1024);
#endif
}

// A pids cgroup of the test's own (v1 or v2 hierarchy) in which the server
// can be given a thread limit. Empty when none can be made here.
class PidsCgroup {
 public:
  explicit PidsCgroup(pid_t pid) : pid_(pid) {
    // The test's own process id keeps runs at the same time from sharing a group.
    const std::string name = "parley-test-" + std::to_string(getpid());
    for (const char* root :
         {"/sys/fs/cgroup/pids", "/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
      const std::string dir = std::string(root) + "/" + name;
      if (::mkdir(dir.c_str(), 0755) != 0) continue;
      if (std::filesystem::exists(dir + "/pids.max") &&
          writeTo(dir + "/cgroup.procs", std::to_string(pid))) {
        root_ = root;
        dir_ = dir;
        return;
      }
      ::rmdir(dir.c_str());
    }
  }
  ~PidsCgroup() {
    if (dir_.empty()) return;
    SetMax("max");
    writeTo(root_ + "/cgroup.procs", std::to_string(pid_));
    for (int i = 0; i < 100 && ::rmdir(dir_.c_str()) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool ok() const { return !dir_.empty(); }
  bool SetMax(const std::string& value) {
    return writeTo(dir_ + "/pids.max", value);
  }

 private:
  static bool writeTo(const std::string& path, const std::string& value) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool wrote = std::fputs(value.c_str(), f) >= 0;
    return std::fclose(f) == 0 && wrote;
  }

  pid_t pid_;
  std::string root_;
  std::string dir_;
};

TEST(FaultsTest, ConnectionWithoutAThreadIsDroppedAndServingGoesOn) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  const pid_t pid = s.process().pid();
  const long ready_threads = test::ProcStatusValue(pid, "Threads");
  ASSERT_EQ(200, Fetch(s.port(), "GET", "/ping").status);
  PidsCgroup cgroup(pid);
  if (!cgroup.ok()) GTEST_SKIP() << "no pids cgroup can be made here";
  const Resources base = resting(pid, ready_threads);
  const std::set<long> base_threads = test::ThreadIds(pid);
  // A limit below the tasks the server has: every new thread fails (also
  // when a thread of the start or of the ping is still ending).
  ASSERT_TRUE(cgroup.SetMax("1"));
  for (int i = 0; i < 5; ++i) {
    std::string raw = test::RawExchange(
        s.port(), "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1", 5000);
    EXPECT_EQ("", raw) << i;  // closed without a reply
    EXPECT_TRUE(alive(s.process()));
  }
  EXPECT_EQ("", s.process().Stderr());
  ASSERT_TRUE(cgroup.SetMax("max"));
  EXPECT_EQ(200, Fetch(s.port(), "GET", "/ping").status);
  EXPECT_EQ("{\"length\":0}\n",
            Fetch(s.port(), "GET", "/messages/length").body);
  EXPECT_EQ(0, waitForNewThreadsToEnd(pid, base_threads));
  const Resources after = settle(pid, base, 0);
  EXPECT_LE(after.threads, base.threads);
  EXPECT_LE(after.fds, base.fds);
}

}  // namespace
}  // namespace parley
