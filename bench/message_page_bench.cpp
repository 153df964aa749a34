// The cost of GET /messages per listed message: the whole page (listing,
// zone conversion, formatting, template) built in-process through the route
// table for 1k, 10k and 100k stored messages, with the time per message as
// a counter. A flat per-message time means the page costs a constant amount
// per message. GET /messages/length is measured on the same data.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>

#include "testutil/fake_http.h"

namespace parley::bench {

using test::FakeResponseWriter;
using test::ServerHarness;
namespace {

constexpr char kViewer[] = "127.0.0.2:40000";

// A server whose database holds `count` messages from 50 senders, 40 of
// them with a user row; the viewer 127.0.0.2 is registered
// (America/New_York). The rows are written straight into the file.
ServerHarness& serverWith(long count) {
  static std::map<long, std::unique_ptr<ServerHarness>> servers;
  auto& slot = servers[count];
  if (slot) return *slot;
  slot = std::make_unique<ServerHarness>();
  sqlite3* db = nullptr;
  sqlite3_open(slot->dir().File("chat.db").c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "INSERT INTO users (username, ip_address) VALUES "
               "('viewer', '127.0.0.2')",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* user = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO users (username, ip_address) VALUES (?, ?)",
                     -1, &user, nullptr);
  for (int i = 1; i <= 40; ++i) {
    const std::string name = "sender" + std::to_string(i);
    const std::string ip = "127.0.3." + std::to_string(i);
    sqlite3_bind_text(user, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(user, 2, ip.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(user);
    sqlite3_reset(user);
  }
  sqlite3_finalize(user);
  sqlite3_stmt* add = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (ip_address, content, created_at) "
                     "VALUES (?, ?, datetime('now', ?))",
                     -1, &add, nullptr);
  for (long i = 0; i < count; ++i) {
    const std::string ip = "127.0.3." + std::to_string(i % 50 + 1);
    const std::string content =
        "Message " + std::to_string(i) +
        " of the bench run: <b>bold</b> & 'quoted' \"text\", some more words.";
    const std::string age = std::to_string(i - count) + " seconds";
    sqlite3_bind_text(add, 1, ip.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 2, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 3, age.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(add);
    sqlite3_reset(add);
  }
  sqlite3_finalize(add);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return *slot;
}

void BM_MessagePage(benchmark::State& state) {
  const long count = state.range(0);
  ServerHarness& server = serverWith(count);
  std::size_t bytes = 0;
  for (auto _ : state) {
    FakeResponseWriter w = server.Serve("GET", "/messages", "", kViewer);
    bytes = w.body.size();
    benchmark::DoNotOptimize(w.body.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.counters["per_message"] = benchmark::Counter(
      static_cast<double>(count),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_MessageCount(benchmark::State& state) {
  ServerHarness& server = serverWith(state.range(0));
  for (auto _ : state) {
    FakeResponseWriter w = server.Serve("GET", "/messages/length", "", kViewer);
    benchmark::DoNotOptimize(w.body.data());
  }
}

BENCHMARK(BM_MessagePage)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageCount)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parley::bench

BENCHMARK_MAIN();
