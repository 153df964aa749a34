// Metrics: counts of the chat's requests (by path and status) and their
// latency histograms (by path), kept for a Prometheus scrape, written in
// Prometheus's text format.
#ifndef PARLEY_CHAT_METRICS_H_
#define PARLEY_CHAT_METRICS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace parley {

// Paths are the route table's (any other is counted as "other"), statuses
// those the server answers (any other as "other"), so the series are a
// fixed, small set. Made once by the Server; thread-safe: the counts are
// relaxed atomics, and a scrape reads each on its own (a scrape that runs
// beside requests may see a request's count before its latency).
class Metrics {
 public:
  static constexpr std::array<std::string_view, 15> kPaths = {
      "/",         "/root.js",          "/root.css", "/ping",
      "/ready",    "/users",            "/username", "/username/status",
      "/username/limits", "/messages",  "/messages/length", "/timezone",
      "/history",  "/events",           "other"};
  static constexpr std::array<int, 13> kStatuses = {
      200, 301, 304, 400, 401, 404, 405, 409, 413, 500, 503, 505, 0};
  // The upper bounds of the latency buckets, in seconds (+Inf besides).
  static constexpr std::array<double, 10> kBuckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.1, 0.5, 1, 5};

  using Clock = std::chrono::steady_clock;

  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Wraps `next` so that every request it answers is counted: its path,
  // its status (the first one sent; 200 when only a body was) and the time
  // from the call to the handler's return.
  Handler Wrap(Handler next);

  // Counts one answered request.
  void Record(std::string_view path, int status, Clock::duration took);

  // The series in Prometheus's text format (version 0.0.4): the request
  // counts and histograms and the requests in progress. Only the series
  // that have counted something are written.
  std::string Render() const;

  // The index in kPaths of a request path, and in kStatuses of a status.
  static std::size_t PathIndex(std::string_view path);
  static std::size_t StatusIndex(int status);

 private:
  struct PathCounts {
    std::array<std::atomic<std::uint64_t>, kStatuses.size()> by_status{};
    // Cumulative at render; each request adds to its own bucket only.
    std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets{};
    std::atomic<std::uint64_t> nanoseconds{0};
  };
  std::array<PathCounts, kPaths.size()> paths_;
  std::atomic<std::int64_t> in_progress_{0};
};

// Appends one Prometheus series with its HELP and TYPE lines: `name`,
// `type` ("gauge" or "counter") and its one value.
void AppendMetric(std::string* out, std::string_view name,
                  std::string_view type, std::string_view help, double value);

}  // namespace parley

#endif  // PARLEY_CHAT_METRICS_H_
