// What compression costs per request: a 20 KiB script and an empty /ping,
// each served through the route table with and without Accept-Encoding
// gzip. The difference between the pairs is the compressor's cost (its
// set-up, DEFLATE at level 6, the CRC and the trailer).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench_server.h"

namespace parley::bench {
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
  static std::unique_ptr<BenchServer> server = [] {
    auto s = std::make_unique<BenchServer>(scriptText());
    // Page files changed in the last two seconds are read from disk on
    // every request; measure the settled case that a deployment sees.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    return s;
  }();
  const bool gzip = state.range(0) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    CollectingWriter w;
    server->Serve(&w, "GET", target, gzip);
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
