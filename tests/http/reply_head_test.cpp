// The header block of replies, held against what Beast's serializer writes
// for a response built from the same fields.
#include "http/reply_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "util/ascii.h"

namespace parley {
namespace {

namespace http = boost::beast::http;

constexpr const char* kDate = "Sun, 20 Dec 2026 09:30:00 GMT";

struct Reply {
  int version = 11;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields;
  bool keep_alive = true;
  std::optional<std::size_t> content_length = 0;
};

HeaderFields fieldsOf(const Reply& r) {
  HeaderFields h;
  for (const auto& [name, value] : r.fields) h.Add(name, value);
  return h;
}

std::string ours(const Reply& r) {
  std::string out;
  AppendReplyHead(&out, r.version, r.status, kDate, fieldsOf(r), r.keep_alive,
                  r.content_length);
  return out;
}

// The reply head as a Beast response carries it.
std::string beasts(const Reply& r) {
  http::response<http::empty_body> res;
  res.result(static_cast<unsigned>(r.status));
  res.version(r.version);
  res.set(http::field::date, kDate);
  for (const auto& [name, value] : r.fields) {
    if (EqualFoldAscii(name, "Content-Length") ||
        EqualFoldAscii(name, "Connection")) {
      continue;
    }
    res.insert(name, value);
  }
  res.keep_alive(r.keep_alive);
  if (r.content_length) res.content_length(*r.content_length);
  std::ostringstream os;
  os << res.base();
  return os.str();
}

TEST(AppendReplyHeadTest, MatchesBeastForEveryStatusNumber) {
  for (int status = 0; status <= 999; ++status) {
    Reply r;
    r.status = status;
    r.fields = {{"Content-Type", "text/plain"}};
    r.content_length = 12;
    ASSERT_EQ(beasts(r), ours(r)) << status;
  }
}

TEST(AppendReplyHeadTest, MatchesBeastForFieldsAndFraming) {
  using F = std::vector<std::pair<std::string, std::string>>;
  const Reply kCases[] = {
      {11, 200, {{"Content-Type", "application/javascript"}}, true, 20480},
      {11, 200, {{"Content-Type", "text/css"}}, false, 20},
      {10, 200, {{"Content-Type", "text/css"}}, true, 20},
      {10, 200, {{"Content-Type", "text/css"}}, false, 20},
      {11, 200, {}, true, std::nullopt},
      {11, 204, {{"X-A", "1"}}, false, std::nullopt},
      {10, 304, {{"ETag", "\"v\""}}, true, std::nullopt},
      // The handler's framing and connection lines give way.
      {11, 200,
       F{{"Content-Length", "5"}, {"connection", "keep-alive"}, {"X", "y"}},
       false, 3},
      {10, 200, F{{"CONNECTION", "close"}, {"Content-length", "9"}}, true, 0},
      // Lines of one name stay together, in the place of the first.
      {11, 200,
       F{{"Set-Cookie", "a=1"}, {"X-B", "2"}, {"set-cookie", "b=2"},
         {"X-C", "3"}, {"x-b", "4"}},
       true, 1},
      {11, 301, F{{"Location", "/x"}, {"date", "yesterday"}, {"Date", "now"}},
       true, 0},
      // Values lose outer blanks and tabs; names are kept as written.
      {11, 200,
       F{{"x-odd", " \tv a l \t "}, {"X-Empty", ""}, {"X-Blank", "  "}}, true,
       7},
      // A final "chunked" coding goes when the body has a length.
      {11, 200, F{{"Transfer-Encoding", "chunked"}, {"X", "1"}}, true, 4},
      {11, 200, F{{"Transfer-Encoding", "gzip, chunked"}, {"X", "1"}}, true, 4},
      {11, 200, F{{"transfer-encoding", "chunked, gzip"}, {"X", "1"}}, true, 4},
      {11, 200, F{{"Transfer-Encoding", " gzip ,, Chunked "}}, true, 4},
      {11, 200,
       F{{"Transfer-Encoding", "gzip"}, {"X", "1"},
         {"Transfer-Encoding", "chunked"}},
       true, 4},
      {11, 204, F{{"Transfer-Encoding", "chunked"}, {"X", "1"}}, true,
       std::nullopt},
  };
  for (const Reply& r : kCases) {
    EXPECT_EQ(beasts(r), ours(r)) << ours(r);
  }
}

}  // namespace
}  // namespace parley
