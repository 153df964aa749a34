// The metrics listener of the real binary: off unless configured, apart
// from the chat's port, and its series move with the requests.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "testutil/server_process.h"

namespace parley {
namespace {

using test::Fetch;

// A server with its metrics listener on `*metrics_port`, a port found free
// before the server chose its own: when the server then took the same one
// for its chat listener, the metrics listener could not bind it and the
// port answers as the chat does, so another port is tried.
std::unique_ptr<test::TestServer> withMetrics(const std::string& options,
                                              int* metrics_port) {
  std::unique_ptr<test::TestServer> s;
  for (int attempt = 0; attempt < 5; ++attempt) {
    *metrics_port = test::FreePort();
    s = std::make_unique<test::TestServer>(
        options, ", \"metricsAddress\": \"127.0.0.1:" +
                     std::to_string(*metrics_port) + "\"");
    if (s->ok() && s->port() != *metrics_port) break;
  }
  return s;
}

// The value of the series line that starts with `series` ("" when none).
std::string valueOf(const std::string& scrape, const std::string& series) {
  const std::string start = series + " ";
  for (std::size_t at = 0; at < scrape.size();) {
    const std::size_t end = scrape.find('\n', at);
    const std::string line = scrape.substr(at, end - at);
    if (line.compare(0, start.size(), start) == 0) {
      return line.substr(start.size());
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

TEST(MetricsListenerTest, SeriesMoveWithTheRequestsOnTheirOwnPort) {
  int metrics_port = 0;
  const std::unique_ptr<test::TestServer> server =
      withMetrics("\"nameMaxLength\": 20", &metrics_port);
  test::TestServer& s = *server;
  ASSERT_TRUE(s.ok()) << s.process().Stdout();
  ASSERT_TRUE(s.process().WaitForPort(metrics_port)) << s.process().Stdout();
  EXPECT_NE(std::string::npos,
            s.process().Stdout().find("\nMetrics on 127.0.0.1:" +
                                      std::to_string(metrics_port) + "\n"))
      << s.process().Stdout();

  // The chat's port has no metrics path: the page's catch-all answers 404.
  EXPECT_EQ(404, Fetch(s.port(), "GET", "/metrics").status);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(200, Fetch(s.port(), "GET", "/ping").status);
  EXPECT_EQ(
      200,
      Fetch(s.port(), "PUT", "/username", "{\"username\":\"ann\"}").status);
  EXPECT_EQ(405, Fetch(s.port(), "GET", "/username").status);

  test::HttpReply scrape = Fetch(metrics_port, "GET", "/metrics");
  ASSERT_EQ(200, scrape.status);
  EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8",
            scrape.header.Get("Content-Type"));
  const std::string& m = scrape.body;
  EXPECT_EQ(
      "3",
      valueOf(m, "parley_http_requests_total{path=\"/ping\",status=\"200\"}"))
      << m;
  EXPECT_EQ(
      "1",
      valueOf(m, "parley_http_requests_total{path=\"other\",status=\"404\"}"))
      << m;
  EXPECT_EQ(
      "1",
      valueOf(m,
              "parley_http_requests_total{path=\"/username\",status=\"200\"}"));
  EXPECT_EQ(
      "1",
      valueOf(m,
              "parley_http_requests_total{path=\"/username\",status=\"405\"}"));
  EXPECT_EQ(
      "3",
      valueOf(m, "parley_http_request_duration_seconds_count{path=\"/ping\"}"));
  EXPECT_EQ("3", valueOf(m,
                         "parley_http_request_duration_seconds_bucket{path=\"/"
                         "ping\",le=\"+Inf\"}"));
  EXPECT_EQ("1", valueOf(m, "parley_present_clients")) << m;
  EXPECT_EQ("0", valueOf(m, "parley_store_failures_total")) << m;
  EXPECT_NE("", valueOf(m, "parley_open_descriptors"));
  EXPECT_NE("", valueOf(m, "parley_threads"));

  // A failing statement is counted: the database file made unreadable as a
  // database.
  test::WriteFile(s.db_path(), std::string(4096, 'x'));
  Fetch(s.port(), "GET", "/messages/length");
  const std::string after = Fetch(metrics_port, "GET", "/metrics").body;
  EXPECT_NE("0", valueOf(after, "parley_store_failures_total")) << after;
  EXPECT_NE("", valueOf(after, "parley_store_failures_total")) << after;
  EXPECT_EQ("1", valueOf(after,
                         "parley_http_requests_total{path=\"/messages/"
                         "length\",status=\"200\"}"));
}

// The open connections and event streams are gauges of what is open now.
TEST(MetricsListenerTest, OpenConnectionsAndStreamsAreCounted) {
  int metrics_port = 0;
  const std::unique_ptr<test::TestServer> server = withMetrics("", &metrics_port);
  test::TestServer& s = *server;
  ASSERT_TRUE(s.ok()) << s.process().Stdout();
  ASSERT_TRUE(s.process().WaitForPort(metrics_port)) << s.process().Stdout();
  const auto scrape = [&] { return Fetch(metrics_port, "GET", "/metrics").body; };
  EXPECT_EQ("0", valueOf(scrape(), "parley_event_streams"));
  const int idle = test::ConnectSocket(s.port(), "127.0.0.2");
  const int stream = test::ConnectSocket(s.port(), "127.0.0.3");
  ASSERT_GE(idle, 0);
  ASSERT_GE(stream, 0);
  ASSERT_TRUE(test::SendAll(stream, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  char head[64];
  ASSERT_GT(::recv(stream, head, sizeof head, 0), 0);  // the stream is open
  // The idle connection and the scrape's own each hold a thread; the
  // stream none.
  std::string m;
  for (int i = 0; i < 300; ++i) {
    m = scrape();
    if (valueOf(m, "parley_open_connections") == "2") break;
    ::usleep(100 * 1000);
  }
  EXPECT_EQ("2", valueOf(m, "parley_open_connections")) << m;
  EXPECT_EQ("1", valueOf(m, "parley_event_streams")) << m;
  EXPECT_EQ("0", valueOf(m, "parley_store_connections_in_use")) << m;
  ::close(idle);
  ::close(stream);

  // Each page asked for is a hit or a miss (a template written just now is
  // not kept until it has settled, so which one is not asserted).
  const auto pages = [&](const std::string& scraped) {
    return std::stoi(valueOf(scraped, "parley_message_page_hits_total")) +
           std::stoi(valueOf(scraped, "parley_message_page_misses_total"));
  };
  const int before = pages(m);
  ASSERT_EQ(200, Fetch(s.port(), "GET", "/messages").status);
  ASSERT_EQ(200, Fetch(s.port(), "GET", "/messages").status);
  const std::string after = scrape();
  EXPECT_EQ(before + 2, pages(after)) << after;
  EXPECT_NE("0", valueOf(after, "parley_page_file_misses_total")) << after;
}

TEST(MetricsListenerTest, OffByDefault) {
  test::TestServer s;
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(std::string::npos, s.process().Stdout().find("Metrics"))
      << s.process().Stdout();
}

}  // namespace
}  // namespace parley
