/*
 * Checks how requests are counted and how the counts are written as Prometheus text. Counts enter
 * through Record(), called directly or by the handler that Wrap() returns, and leave through
 * Render(). The tests look for single lines in that text, so its order and its other series are
 * left open. Each test that counts has a Metrics of its own and starts from zero.
 */
#include "chat/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testutil/fake_http.h"

namespace parley {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Unknown values still get a valid index, that of a catch-all entry: "other" for paths and 0 for
// statuses, which Render writes as "other". This keeps the number of series bounded whatever
// clients ask for.
TEST(MetricsTest, PathsAndStatusesOutsideTheTablesAreOther) {
  EXPECT_EQ("/messages", Metrics::kPaths[Metrics::PathIndex("/messages")]);
  EXPECT_EQ("other", Metrics::kPaths[Metrics::PathIndex("/secret")]);
  EXPECT_EQ("other", Metrics::kPaths[Metrics::PathIndex("other")]);
  EXPECT_EQ(404, Metrics::kStatuses[Metrics::StatusIndex(404)]);
  EXPECT_EQ(0, Metrics::kStatuses[Metrics::StatusIndex(418)]);
}

TEST(MetricsTest, RenderWritesTheCountsAndCumulativeBuckets) {
  Metrics m;
  m.Record("/ping", 200, microseconds(100));
  m.Record("/ping", 200, milliseconds(3));
  m.Record("/ping", 418, milliseconds(700));
  m.Record("/nowhere", 404, milliseconds(10));
  const std::string out = m.Render();
  // Each bucket also counts the faster requests. For /ping, 0.1 ms is in from 0.0005 on, 3 ms from
  // 0.005 and 700 ms from 1, which gives 1, 1, 2, 2, 3 and 3. The sum is 0.0001 + 0.003 + 0.7 =
  // 0.7031 seconds. The 10 ms request is in the 0.01 bucket, since the bound itself is included.
  for (const char* line : {
           "# TYPE parley_http_requests_total counter\n",
           "parley_http_requests_total{path=\"/ping\",status=\"200\"} 2\n",
           "parley_http_requests_total{path=\"/ping\",status=\"other\"} 1\n",
           "parley_http_requests_total{path=\"other\",status=\"404\"} 1\n",
           "# TYPE parley_http_request_duration_seconds histogram\n",
           "parley_http_request_duration_seconds_bucket{path=\"/"
           "ping\",le=\"0.0005\"} 1\n",
           "parley_http_request_duration_seconds_bucket{path=\"/"
           "ping\",le=\"0.0025\"} 1\n",
           "parley_http_request_duration_seconds_bucket{path=\"/"
           "ping\",le=\"0.005\"} 2\n",
           "parley_http_request_duration_seconds_bucket{path=\"/"
           "ping\",le=\"0.5\"} 2\n",
           "parley_http_request_duration_seconds_bucket{path=\"/"
           "ping\",le=\"1\"} 3\n",
           "parley_http_request_duration_seconds_bucket{path=\"/"
           "ping\",le=\"+Inf\"} 3\n",
           "parley_http_request_duration_seconds_count{path=\"/ping\"} 3\n",
           "parley_http_request_duration_seconds_sum{path=\"/ping\"} 0.7031\n",
           "parley_http_request_duration_seconds_bucket{path=\"other\",le=\"0."
           "01\"} 1\n",
           "parley_http_requests_in_progress 0\n",
       }) {
    // The line break at the end of each line makes the value match whole: a count of 20 would not
    // pass for 2.
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
  }
  // Paths that counted nothing have no series.
  EXPECT_EQ(std::string::npos, out.find("path=\"/users\"")) << out;
}

TEST(MetricsTest, WrapCountsTheStatusSentAndTheBodyOnlyAs200) {
  Metrics m;
  Handler wrapped = m.Wrap([](ResponseWriter& w, Request& r) {
    if (r.path == "/users") {
      w.WriteHeader(405);
      w.WriteHeader(500);  // not sent: the first status counts
      w.Write("no");
    } else if (r.path == "/ping") {
      // An empty write sets no status of its own, yet the request counts as 200.
      w.Write("");
    }  // "/": nothing written at all, which the HTTP layer sends as 200
  });
  // /ping comes twice to show that one wrapped handler adds up its calls in m.
  for (const char* path : {"/users", "/ping", "/", "/ping"}) {
    test::FakeRequest request("GET", path);
    request.req.path = path;
    test::FakeResponseWriter w;
    wrapped(w, request.req);
  }
  const std::string out = m.Render();
  EXPECT_NE(
      std::string::npos,
      out.find(
          "parley_http_requests_total{path=\"/users\",status=\"405\"} 1\n"))
      << out;
  EXPECT_NE(
      std::string::npos,
      out.find(
          "parley_http_requests_total{path=\"/ping\",status=\"200\"} 2\n"));
  EXPECT_NE(
      std::string::npos,
      out.find("parley_http_requests_total{path=\"/\",status=\"200\"} 1\n"));
}

TEST(MetricsTest, AppendMetricWritesHelpTypeAndValue) {
  std::string out;
  AppendMetric(&out, "parley_threads", "gauge", "Threads.", 12);
  EXPECT_EQ(
      "# HELP parley_threads Threads.\n# TYPE parley_threads gauge\n"
      "parley_threads 12\n",
      out);
}

}  // namespace
}  // namespace parley
