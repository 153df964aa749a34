// Same bytes, always: a server that keeps replies between requests (page
// files and their compressed streams, message pages per store state, the
// length reply, shared presence walks) against a server on the same files
// that makes every reply anew. Random sequences of posts, deletes,
// registrations, renames, zone changes, rows written by another connection
// and by another process (the sqlite3 shell), template edits and zone file
// edits (ZONEINFO names a directory of the test's own); after each, every
// kind of reply of the two servers is compared, plain and compressed. Then
// readers and writers run at once, and each reply that no write overlapped
// is compared as well.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chat/server.h"
#include "http/gzip.h"
#include "http/request_target.h"
#include "json/value.h"
#include "testutil/fake_http.h"
#include "testutil/gunzip.h"
#include "testutil/server_process.h"
#include "testutil/temp_dir.h"

namespace parley {
namespace {

using test::FakeRequest;
using test::FakeResponseWriter;

#ifdef PARLEY_TEST_SANITIZED
constexpr int kSteps = 120;
constexpr int kConcurrentWrites = 120;
#else
constexpr int kSteps = 400;
constexpr int kConcurrentWrites = 400;
#endif
constexpr int kViewers = 8;

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* const kZoneFiles[] = {
    "/usr/share/zoneinfo/Asia/Tokyo", "/usr/share/zoneinfo/America/New_York",
    "/usr/share/zoneinfo/Europe/Paris", "/usr/share/zoneinfo/Australia/Lord_Howe"};
const char* const kZoneNames[] = {"Test/A",     "Test/B",       "Asia/Kolkata",
                                  "",           "Not/AZone",    "UTC",
                                  "America/New_York"};
const char* const kTemplates[] = {
    "<main>{{body}}</main>\n", "a{{body}}b{{body}}c", "no placeholder",
    "{{body}}", "<html><body>\n<ul>{{body}}</ul>\n</body></html>\n"};
const char* const kContents[] = {"hi", "a<b & \"c\" 'd'", "line\nbreak",
                                 "{{body}}", "", "\xc3\xa9t\xc3\xa9"};

class CachedRepliesTest : public testing::Test {
 protected:
  CachedRepliesTest() : rng_(20261222) {
    std::filesystem::create_directories(dir_.File("zoneinfo/Test"));
    test::WriteFile(zoneFile("A"), fileBytes(kZoneFiles[0]));
    test::WriteFile(zoneFile("B"), fileBytes(kZoneFiles[1]));
    // Read by every zone look-up; set before any server runs and never
    // changed while one does.
    setenv("ZONEINFO", dir_.File("zoneinfo").c_str(), 1);
    test::WriteFile(dir_.File("index.html"), "<!doctype html><title>chat</title>\n");
    std::string script;
    for (int i = 0; i < 2000; ++i) script += "console.log(" + std::to_string(i) + ");\n";
    test::WriteFile(dir_.File("root.js"), script);
    test::WriteFile(dir_.File("root.css"), "body { margin: 0; }\n");
    test::WriteFile(dir_.File("messages.html"), kTemplates[0]);
    Config config;
    config.Paths.DatabasePath = dir_.File("chat.db");
    config.Paths.IndexHtmlPath = dir_.File("index.html");
    config.Paths.IndexJsPath = dir_.File("root.js");
    config.Paths.IndexCssPath = dir_.File("root.css");
    config.Paths.MessagesHtmlPath = dir_.File("messages.html");
    config.Options.NameMaxLength = 20;
    kept_ = NewServer(config);
    fresh_ = NewServer(config);
    fresh_->TEST_SetCaching(false);
    // The files' clock runs a day ahead of real time, so every file has
    // settled by its first read and what is kept does not depend on how
    // fast the steps run; edit() gives every edit a modification time of
    // its own, so that two edits within one tick of the file system's clock
    // are still told apart.
    for (Server* s : {kept_.get(), fresh_.get()}) {
      s->TEST_SetFileClock([] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   (std::chrono::system_clock::now() + std::chrono::hours(24))
                       .time_since_epoch())
            .count();
      });
      s->TEST_SetClock([this] { return Server::Clock::time_point(
                                    std::chrono::milliseconds(clock_ms_.load())); });
    }
    kept_->Database->DbCreateTableMessages();
    kept_->Database->DbCreateTableUsers();
    kept_routes_ = kept_->Routes();
    fresh_routes_ = fresh_->Routes();
  }
  ~CachedRepliesTest() override {
    kept_->Stop();
    fresh_->Stop();
    unsetenv("ZONEINFO");
  }

  // Writes a file the servers read, with modification times that no
  // earlier edit had.
  void edit(const std::string& path, const std::string& bytes) {
    test::WriteFile(path, bytes);
    ASSERT_TRUE(test::SetFileTimes(path, 946684800 + ++edits_));
  }

  std::string zoneFile(const std::string& name) {
    return dir_.File("zoneinfo/Test/" + name);
  }
  static std::string peer(int viewer) {
    return "127.0.0." + std::to_string(10 + viewer) + ":1";
  }

  static FakeResponseWriter serve(const Handler& routes, const std::string& method,
                                  const std::string& target, const std::string& body,
                                  const std::string& from, bool gzip) {
    FakeRequest r(method, target, body, from);
    if (gzip) r.req.header.Add("Accept-Encoding", "gzip, deflate");
    SplitTarget(&r.req);
    FakeResponseWriter w;
    routes(w, r.req);
    return w;
  }
  FakeResponseWriter kept(const std::string& method, const std::string& target,
                          int viewer, bool gzip, const std::string& body = "") {
    return serve(kept_routes_, method, target, body, peer(viewer), gzip);
  }
  FakeResponseWriter fresh(const std::string& method, const std::string& target,
                           int viewer, bool gzip, const std::string& body = "") {
    return serve(fresh_routes_, method, target, body, peer(viewer), gzip);
  }

  // The two replies as text to compare: status, the fields, the body.
  static std::string shown(const FakeResponseWriter& w) {
    std::string text = std::to_string(w.status) + "\n";
    for (const auto& [name, value] : w.header.fields()) {
      text += name + ": " + value + "\n";
    }
    return text + "\n" + w.body;
  }
  // The names of a /users reply, sorted: the walk's order carries no
  // meaning.
  static std::vector<std::string> users(const FakeResponseWriter& w, bool gzip) {
    bool ok = true;
    const std::string body = gzip ? test::Gunzip(w.body, &ok) : w.body;
    EXPECT_TRUE(ok);
    std::vector<std::string> names;
    json::ParseResult parsed = json::ParseWhole(body);
    if (!parsed.value || parsed.value->kind != json::Kind::kObject ||
        parsed.value->members.size() != 1) {
      ADD_FAILURE() << body;
      return names;
    }
    for (const json::Value& n : parsed.value->members[0].second.items) {
      names.push_back(n.text);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Compares the replies both servers give now to one viewer; `where` names
  // the step. Presence is recorded on both alike.
  void compareFor(int viewer, const std::string& where) {
    for (bool gzip : {false, true}) {
      const std::string label = where + (gzip ? " gzip" : " plain") +
                                " viewer " + std::to_string(viewer);
      pages_asked_ += 1;
      for (const char* target : {"/messages", "/messages/length"}) {
        EXPECT_EQ(shown(fresh("GET", target, viewer, gzip)),
                  shown(kept("GET", target, viewer, gzip)))
            << label << " " << target;
      }
      FakeResponseWriter a = kept("GET", "/users", viewer, gzip);
      FakeResponseWriter b = fresh("GET", "/users", viewer, gzip);
      EXPECT_EQ(b.status, a.status) << label;
      EXPECT_EQ(b.header.Get("Content-Encoding"), a.header.Get("Content-Encoding"));
      EXPECT_EQ(users(b, gzip), users(a, gzip)) << label << " /users";
      if (gzip) {
        // The compressed reply is the compression of the plain one.
        bool ok;
        EXPECT_EQ(*GzipBody(test::Gunzip(a.body, &ok)), a.body) << label;
      }
    }
  }
  void compareFiles(const std::string& where) {
    for (bool gzip : {false, true}) {
      for (const char* target : {"/", "/root.js", "/root.css"}) {
        EXPECT_EQ(shown(fresh("GET", target, 0, gzip)),
                  shown(kept("GET", target, 0, gzip)))
            << where << " " << target << (gzip ? " gzip" : "");
      }
    }
  }

  // SQL through a connection of the test's own, beside the servers'.
  void execHere(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(dir_.File("chat.db").c_str(), &db));
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error))
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  // SQL through another process: the sqlite3 shell.
  void execElsewhere(const std::string& sql) {
    test::RunResult r = test::RunBinary(
        {"/usr/bin/sqlite3", dir_.File("chat.db"), ".timeout 5000", sql},
        dir_.path());
    EXPECT_EQ(0, r.status) << sql << ": " << r.out << r.err;
  }

  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  template <typename T, std::size_t N>
  const T& pickOf(const T (&items)[N]) {
    return items[pick(static_cast<int>(N))];
  }
  std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out + "\"";
  }
  static std::string sqlText(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  }

  // One random change of what the replies depend on, made through either
  // server or beside them; returns what it was. Only `alone`, with no
  // reader beside it, are the last two kinds made: writes by another
  // process, which no lock of the servers orders, and time passing for
  // presence, which would part the two presence tables for good when a
  // reader's request to one server came before it and to the other after.
  std::string change(bool alone) {
    const int viewer = pick(kViewers);
    const Handler& routes = pick(2) == 0 ? kept_routes_ : fresh_routes_;
    auto via = [&](const char* method, const char* target, const std::string& body) {
      serve(routes, method, target, body, peer(viewer), pick(2) == 0);
    };
    // Weights: mostly what the endpoints do; now and then an edit of a file
    // (which then takes a few steps to be kept again) or another process.
    static constexpr int kWeights[] = {30, 8, 8, 8, 10, 2, 2, 2, 8, 4};
    static constexpr int kAll = 82;           // every weight
    static constexpr int kBesideReaders = 70;  // all but the last two
    int roll = pick(alone ? kAll : kBesideReaders);
    int kind = 0;
    while (kind < 9 && roll >= kWeights[kind]) roll -= kWeights[kind++];
    switch (kind) {
      case 0:
        via("PUT", "/messages", "{\"message\":" + quoted(pickOf(kContents)) + "}");
        return "post";
      case 1:
        via("DELETE", "/messages",
            "{\"messageId\":\"" + std::to_string(1 + pick(next_id_guess_)) + "\"}");
        return "delete";
      case 2:
        via("PUT", "/username",
            "{\"username\":\"u" + std::to_string(pick(12)) + "\"}");
        return "register or rename";
      case 3:
        via("POST", "/timezone", "{\"timezone\":" + quoted(pickOf(kZoneNames)) + "}");
        return "zone change";
      case 4: {
        const std::string ip = "127.0.0." + std::to_string(10 + viewer);
        switch (pick(4)) {
          case 0:
            execHere("INSERT INTO messages (ip_address, content, created_at) "
                     "VALUES ('" + ip + "', " + sqlText(pickOf(kContents)) +
                     ", '2024-0" + std::to_string(1 + pick(9)) + "-15 12:00:00')");
            break;
          case 1:
            execHere("UPDATE users SET timezone = " + sqlText(pickOf(kZoneNames)) +
                     " WHERE ip_address = '" + ip + "'");
            break;
          case 2:
            // A second row for an address lists its messages twice.
            execHere("INSERT OR IGNORE INTO users (username, ip_address) "
                     "VALUES ('dup" + std::to_string(pick(3)) + "', '" + ip + "')");
            break;
          default:
            execHere("DELETE FROM users WHERE username LIKE 'dup%'");
        }
        return "rows of another connection";
      }
      case 5:
        edit(dir_.File("messages.html"), pickOf(kTemplates));
        return "template edit";
      case 6:
        edit(zoneFile(pick(2) == 0 ? "A" : "B"),
             pick(5) == 0 ? std::string("not zone data")
                          : fileBytes(pickOf(kZoneFiles)));
        return "zone file edit";
      case 7:
        edit(dir_.File("root.js"),
             "console.log(" + std::to_string(pick(1000)) + ");\n");
        return "script edit";
      case 8:
        // Time passes for presence; some viewers poll, on both servers.
        clock_ms_ += pick(7000);
        for (int v = 0; v < kViewers; ++v) {
          if (pick(2) == 0) {
            kept("GET", "/ping", v, false);
            fresh("GET", "/ping", v, false);
          }
        }
        return "time and pings";
      default: {
        const std::string ip = "127.0.0." + std::to_string(10 + viewer);
        execElsewhere(pick(2) == 0
                          ? "INSERT INTO messages (ip_address, content) VALUES ('" +
                                ip + "', 'from another process')"
                          : "UPDATE OR IGNORE users SET username = username || 'x' "
                            "WHERE ip_address = '" + ip + "'");
        return "rows of another process";
      }
    }
  }

  test::TempDir dir_;
  std::mt19937 rng_;
  std::atomic<long> clock_ms_{3600 * 1000};
  int next_id_guess_ = 50;
  std::int64_t edits_ = 0;
  long pages_asked_ = 0;  // of the kept server, by compareFor
  std::unique_ptr<Server> kept_;
  std::unique_ptr<Server> fresh_;
  Handler kept_routes_;
  Handler fresh_routes_;
};

TEST_F(CachedRepliesTest, EveryReplyEqualsAFreshOneAfterEveryChange) {
  for (int v = 0; v < kViewers; v += 2) {
    kept("PUT", "/username", v, false, "{\"username\":\"v" + std::to_string(v) + "\"}");
  }
  compareFiles("start");
  for (int v = 0; v < kViewers; ++v) compareFor(v, "start");
  for (int step = 0; step < kSteps; ++step) {
    const std::string what = change(true);
    const std::string where = "step " + std::to_string(step) + " (" + what + ")";
    compareFor(pick(kViewers), where);
    compareFor(pick(kViewers), where);
    if (step % 10 == 0) compareFiles(where);
    if (HasFailure()) return;
  }
  // The kept server did keep: far fewer pages made than asked for.
  const std::uint64_t renders = kept_->TEST_MessagePages().TEST_Renders();
  std::printf("%ld message pages asked for, %lu made\n", pages_asked_,
              static_cast<unsigned long>(renders));
  EXPECT_LT(renders * 2, static_cast<std::uint64_t>(pages_asked_));
}

TEST_F(CachedRepliesTest, RepliesThatNoWriteOverlapsEqualFreshOnesWhileWritersRun) {
  for (int v = 0; v < kViewers; v += 2) {
    kept("PUT", "/username", v, false, "{\"username\":\"v" + std::to_string(v) + "\"}");
  }
  // Every viewer present on both servers; the presence clock stands still,
  // so the two tables hold the same addresses throughout.
  for (int v = 0; v < kViewers; ++v) {
    kept("GET", "/ping", v, false);
    fresh("GET", "/ping", v, false);
  }
  // Odd while a change is being made: a reader compares only replies that
  // began and ended within one even value.
  std::atomic<long> generation{0};
  std::atomic<bool> done{false};
  std::atomic<long> compared{0};
  std::mutex writer_mu;  // the writers share the random source
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kConcurrentWrites / 2; ++i) {
        {
          std::lock_guard<std::mutex> lock(writer_mu);
          ++generation;
          change(false);
          ++generation;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      std::minstd_rand local(r + 1);
      // Each reader compares at least once, after the writers if need be.
      long mine = 0;
      while (!done || mine == 0) {
        const int viewer = static_cast<int>(local() % kViewers);
        const bool gzip = local() % 2 == 0;
        const char* targets[] = {"/messages", "/messages/length", "/users",
                                 "/root.js"};
        const char* target = targets[local() % 4];
        const long before = generation.load();
        if (before % 2 != 0) continue;
        FakeResponseWriter a = kept("GET", target, viewer, gzip);
        FakeResponseWriter b = fresh("GET", target, viewer, gzip);
        if (generation.load() != before) continue;
        if (std::string(target) == "/users") {
          EXPECT_EQ(users(b, gzip), users(a, gzip)) << target;
        } else {
          EXPECT_EQ(shown(b), shown(a)) << target << (gzip ? " gzip" : "");
        }
        ++compared;
        ++mine;
      }
    });
  }
  for (int w = 0; w < 2; ++w) threads[w].join();
  done = true;
  for (std::size_t t = 2; t < threads.size(); ++t) threads[t].join();
  EXPECT_GT(compared.load(), 0);
  std::printf("compared %ld replies that no write overlapped\n", compared.load());
  // And once all is quiet, every reply agrees.
  for (int v = 0; v < kViewers; ++v) compareFor(v, "after the writers");
}

}  // namespace
}  // namespace parley
