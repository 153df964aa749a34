// What compression costs per request: a 20 KiB script and an empty /ping,
// each served through the route table with and without Accept-Encoding
// gzip. The difference between the pairs is the compressor's cost (its
// set-up, DEFLATE at level 6, the CRC and the trailer).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil/fake_http.h"

namespace parley::bench {

using test::FakeResponseWriter;
using test::ServerHarness;
namespace {

// 20 KiB of script-like text: repetitive enough to compress as real
// scripts do.
std::string scriptText() {
  std::string s;
  for (int i = 0; s.size() < 20480; ++i) {
    s += "function handler" + std::to_string(i) +
         "(event) { const list = document.getElementById('messages'); "
         "if (!list) return; list.scrollTop = list.scrollHeight; }\n";
  }
  s.resize(20480);
  return s;
}

void serveLoop(benchmark::State& state, const char* target) {
  // Destroyed at exit, which removes its directory.
  static std::unique_ptr<ServerHarness> server = [] {
    auto s = std::make_unique<ServerHarness>();
    test::WriteFile(s->dir().File("root.js"), scriptText());
    // Page files changed in the last two seconds are read from disk on
    // every request; measure the settled case that a deployment sees.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    return s;
  }();
  const bool gzip = state.range(0) != 0;
  std::vector<std::pair<std::string, std::string>> headers;
  if (gzip) headers.emplace_back("Accept-Encoding", "gzip, deflate, br");
  std::size_t bytes = 0;
  for (auto _ : state) {
    FakeResponseWriter w =
        server->Serve("GET", target, "", "127.0.0.2:40000", headers);
    bytes = w.body.size();
    benchmark::DoNotOptimize(w.body.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.SetLabel(gzip ? "gzip" : "plain");
}

void BM_Script20KiB(benchmark::State& state) { serveLoop(state, "/root.js"); }
void BM_Ping(benchmark::State& state) { serveLoop(state, "/ping"); }

BENCHMARK(BM_Script20KiB)->Arg(0)->Arg(1);
BENCHMARK(BM_Ping)->Arg(0)->Arg(1);

}  // namespace
}  // namespace parley::bench

BENCHMARK_MAIN();
