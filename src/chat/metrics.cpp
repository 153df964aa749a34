/*
 * Counts requests as they pass through a wrapped handler and writes the totals as Prometheus text.
 * Wrap runs the handler on a StatusWriter, then gives the path, the status seen and the time taken
 * to Record, which adds them to that path's atomics; Render later reads the same atomics. No lock
 * is taken, so figures in one scrape may be from slightly different moments. Paths and statuses
 * outside the fixed tables share the last slot of each, so unexpected requests cannot add series.
 */
#include "chat/metrics.h"

#include <cstdio>
#include <memory>
#include <utility>

namespace parley {

namespace {

// Passes everything to the wrapped writer and keeps the status sent.
class StatusWriter : public ResponseWriter {
 public:
  explicit StatusWriter(ResponseWriter& inner) : inner_(inner) {}
  HeaderFields& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    // Zero means that nothing was sent yet, so a later status is passed on but does not replace
    // the first.
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  bool Write(std::string_view bytes) override {
    // A body with no status before it counts as 200. After WriteHeader(404) the field is already
    // set and stays 404.
    if (status_ == 0) status_ = 200;
    return inner_.Write(bytes);
  }
  bool WriteShared(std::shared_ptr<const std::string> bytes) override {
    if (status_ == 0) status_ = 200;
    return inner_.WriteShared(std::move(bytes));
  }
  bool WriteBody(std::shared_ptr<const SharedBody> body) override {
    if (status_ == 0) status_ = 200;
    return inner_.WriteBody(std::move(body));
  }
  // An event stream: counted as answered once it is taken.
  bool TakeConnection(std::function<void(int fd)> take) override {
    // Leaves status_ alone, so a taken connection reads as 200 unless a status was sent before.
    return inner_.TakeConnection(std::move(take));
  }
  // A handler that sent nothing at all is reported as 200 too.
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
};

// Ten significant digits without trailing zeros: 0.0005 gives "0.0005" and 1 gives "1". From 1e10
// on the output takes an exponent, so Render prints its counts with std::to_string instead.
std::string number(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", value);
  return buf;
}

}  // namespace

// The loop stops short of the last entry, which is the fallback. The match is exact, so "/users/"
// falls through to "other", index 14.
std::size_t Metrics::PathIndex(std::string_view path) {
  for (std::size_t i = 0; i + 1 < kPaths.size(); ++i) {
    if (kPaths[i] == path) return i;
  }
  return kPaths.size() - 1;
}

// The last entry, 0, stands for every status not listed: 302 gives index 12, which Render labels
// "other".
std::size_t Metrics::StatusIndex(int status) {
  for (std::size_t i = 0; i + 1 < kStatuses.size(); ++i) {
    if (kStatuses[i] == status) return i;
  }
  return kStatuses.size() - 1;
}

void Metrics::Record(std::string_view path, int status, Clock::duration took) {
  PathCounts& p = paths_[PathIndex(path)];
  p.by_status[StatusIndex(status)].fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(took).count();
  // Finds the first bound that is not below the time. 0.003 s passes 0.0005, 0.001 and 0.0025 and
  // stops at index 3 (0.005); exactly 0.005 s lands there too, as the "le" label requires. Above 5
  // s the index is 10, the extra +Inf slot.
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  p.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // Summed as whole nanoseconds, so that one integer fetch_add is enough; Render divides by 1e9 to
  // give seconds.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  p.nanoseconds.fetch_add(static_cast<std::uint64_t>(ns.count()),
                          std::memory_order_relaxed);
}

Handler Metrics::Wrap(Handler next) {
  // The handler keeps a pointer to this object, so the Metrics must outlive it.
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    const Clock::time_point start = Clock::now();
    in_progress_.fetch_add(1, std::memory_order_relaxed);
    StatusWriter counted(w);
    next(counted, r);
    in_progress_.fetch_sub(1, std::memory_order_relaxed);
    Record(r.path, counted.status(), Clock::now() - start);
  };
}

std::string Metrics::Render() const {
  std::string out;
  out +=
      "# HELP parley_http_requests_total Requests answered, by path and "
      "status.\n# TYPE parley_http_requests_total counter\n";
  for (std::size_t p = 0; p < kPaths.size(); ++p) {
    for (std::size_t s = 0; s < kStatuses.size(); ++s) {
      const std::uint64_t n =
          paths_[p].by_status[s].load(std::memory_order_relaxed);
      if (n == 0) continue;
      out += "parley_http_requests_total{path=\"";
      out += kPaths[p];
      out += "\",status=\"";
      out += kStatuses[s] == 0 ? std::string("other")
                               : std::to_string(kStatuses[s]);
      out += "\"} " + std::to_string(n) + "\n";
    }
  }
  out +=
      "# HELP parley_http_request_duration_seconds Time from the start of a "
      "request's handling to its answer, by path.\n"
      "# TYPE parley_http_request_duration_seconds histogram\n";
  for (std::size_t p = 0; p < kPaths.size(); ++p) {
    const PathCounts& c = paths_[p];
    std::uint64_t cumulative = 0;
    std::string series;
    // Runs one step past the bounds, for +Inf. Stored buckets are separate counts, written as
    // running totals: 2, 0, 1 come out as 2, 2, 3.
    for (std::size_t b = 0; b <= kBuckets.size(); ++b) {
      cumulative += c.buckets[b].load(std::memory_order_relaxed);
      series += "parley_http_request_duration_seconds_bucket{path=\"";
      series += kPaths[p];
      series += "\",le=\"";
      series += b < kBuckets.size() ? number(kBuckets[b]) : "+Inf";
      series += "\"} " + std::to_string(cumulative) + "\n";
    }
    // Only the full total tells whether the path was ever recorded, which is why its lines are
    // gathered in series first.
    if (cumulative == 0) continue;
    out += series;
    const std::string label = "{path=\"" + std::string(kPaths[p]) + "\"}";
    out += "parley_http_request_duration_seconds_sum" + label + " " +
           number(static_cast<double>(
                      c.nanoseconds.load(std::memory_order_relaxed)) /
                  1e9) +
           "\n";
    // Uses the loop's own total, so the count equals the +Inf bucket even when requests are
    // recorded during the scrape.
    out += "parley_http_request_duration_seconds_count" + label + " " +
           std::to_string(cumulative) + "\n";
  }
  AppendMetric(
      &out, "parley_http_requests_in_progress", "gauge",
      "Requests being answered.",
      static_cast<double>(in_progress_.load(std::memory_order_relaxed)));
  return out;
}

// Adds to what out already holds and ends with a newline, so calls can follow one another.
void AppendMetric(std::string* out, std::string_view name,
                  std::string_view type, std::string_view help, double value) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
  *out += name;
  *out += ' ';
  *out += number(value);
  *out += '\n';
}

}  // namespace parley
