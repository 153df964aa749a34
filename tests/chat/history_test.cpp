/*
 * Drives GET /history on both stores: which window of messages the query selects, which queries
 * are refused, how times and senders come out, and how the seq moves. The helpers search the body
 * as text instead of parsing it: history() checks the status and type and cuts off the seq, and
 * ids() reduces the rest to a list of ids. Messages come from post(), or from StoreMessageAt()
 * where the time must be known.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "chat/server.h"
#include "registered_client.h"

namespace parley {
namespace {

using test::FakeResponseWriter;

// The texts that follow each `mark` in `page`, up to the next '<'.
std::vector<std::string> spans(const std::string& page, std::string_view mark) {
  std::vector<std::string> out;
  // Each search starts after the last mark found, so no mark is counted twice and the loop ends.
  for (std::size_t at = 0; (at = page.find(mark, at)) != std::string::npos;) {
    at += mark.size();
    const std::size_t end = page.find('<', at);
    // A text with no '<' after it is recorded as empty, so it still counts as a match.
    out.push_back(page.substr(at, end == std::string::npos ? 0 : end - at));
  }
  return out;
}

class HistoryTest : public RegisteredClientTest {
 protected:
  void post(const std::string& text) {
    ASSERT_EQ(
        200, h_->Serve("PUT", "/messages", "{\"message\":\"" + text + "\"}", kA)
                 .status);
  }
  std::string history(const std::string& query, const char* peer = kA) {
    FakeResponseWriter w = h_->Serve("GET", "/history" + query, "", peer);
    EXPECT_EQ(200, w.status) << w.body;
    EXPECT_EQ("application/json", w.header.Get("Content-Type"));
    // The seq goes first; what follows is the window.
    const std::size_t at = w.body.find(",\"messages\":");
    // The + 1 drops the comma, so the result starts at the messages key. A body without that key
    // is returned whole and shows up in the failed comparison.
    return at == std::string::npos ? w.body : w.body.substr(at + 1);
  }
  // The ids of a window, "1,2,3".
  std::string ids(const std::string& query) {
    const std::string body = history(query);
    std::string out;
    for (std::size_t at = 0;
         (at = body.find("{\"id\":\"", at)) != std::string::npos;) {
      // 7 is the length of the mark {"id":" and leads to the first character of the id.
      at += 7;
      if (!out.empty()) out += ",";
      out += body.substr(at, body.find('"', at) - at);
    }
    return out;
  }
};

TEST_P(HistoryTest, TheNewestBelowAnIdOldestFirst) {
  for (char i = '1'; i <= '5'; ++i) post(std::string{'m', i});
  EXPECT_EQ("1,2,3,4,5", ids(""));
  EXPECT_EQ("4,5", ids("?limit=2"));
  // The bound is exclusive: below 4 are 1, 2 and 3, the newest two of them are 2 and 3, and they
  // are listed oldest first.
  EXPECT_EQ("2,3", ids("?before=4&limit=2"));
  EXPECT_EQ("1,2,3", ids("?before=4"));
  EXPECT_EQ("", ids("?before=1"));
  EXPECT_EQ("1,2,3,4,5", ids("?limit=100000"));
  // A fixed time lets the whole object be compared, down to the closing brace and line break. Read
  // as kB, the time appears just as it was stored.
  h_->StoreMessageAt("127.0.0.2", "m6", "2024-03-01 14:05:09");
  EXPECT_EQ(
      "\"messages\":[{\"id\":\"6\",\"sender\":\"ann\",\"time\":"
      "\"2024-03-01 14:05:09\",\"content\":\"m6\"}]}\n",
      history("?limit=1", kB));
}

TEST_P(HistoryTest, RefusesWhatItCannotRead) {
  // A parameter that is present must be a whole positive number: an empty limit is refused, not
  // taken as absent, and 1e3 is not read as 1.
  for (const char* bad : {"?before=x", "?before=0", "?before=-3", "?limit=0",
                          "?limit=-1", "?limit=", "?limit=1e3"}) {
    FakeResponseWriter w = h_->Serve("GET", std::string("/history") + bad);
    EXPECT_EQ(400, w.status) << bad;
  }
  EXPECT_EQ(405, h_->Serve("PUT", "/history").status);
  EXPECT_EQ(405, h_->Serve("HEAD", "/history").status);
}

TEST_P(HistoryTest, TimesInTheViewersZoneAndEveryUserRowAsTheListingShows) {
  h_->StoreMessageAt("127.0.0.2", "x<y", "2024-03-01 14:05:09");
  ASSERT_EQ(200,
            h_->Serve("POST", "/timezone", "{\"timezone\":\"Asia/Tokyo\"}", kA)
                .status);
  // 14:05:09 UTC is 23:05:09 in Tokyo, nine hours ahead. The '<' of the content arrives as a JSON
  // escape.
  EXPECT_NE(std::string::npos,
            history("").find("\"time\":\"2024-03-01 23:05:09\",\"content\":"
                             "\"x\\u003cy\""));
  EXPECT_NE(std::string::npos,
            history("", kB).find("\"time\":\"2024-03-01 14:05:09\""));
  // Two user rows for one address list the message twice, as the listing.
  if (GetParam() == test::StoreKind::kSqlite) {
    h_->Query(
        "INSERT INTO users (ip_address, username) VALUES "
        "('127.0.0.2', 'aardvark')");
  } else {
    // Counted in the change count, as every server's writes are.
    h_->Query(
        "WITH w AS (INSERT INTO users (ip_address, username) VALUES "
        "('127.0.0.2', 'aardvark') RETURNING 1) "
        "INSERT INTO changes (slot, n) SELECT 0, 1 "
        "WHERE EXISTS (SELECT 1 FROM w) "
        "ON CONFLICT (slot) DO UPDATE SET n = changes.n + 1");
  }
  const std::string page = h_->Serve("GET", "/messages").body;
  const std::vector<std::string> names = spans(page, "class=\"username\">");
  ASSERT_EQ(2u, names.size()) << page;
  const std::string& name1 = names[0];
  const std::string& name2 = names[1];
  const std::string body = history("", kB);
  const std::size_t at1 = body.find("\"sender\":\"" + name1 + "\"");
  const std::size_t at2 = body.find("\"sender\":\"" + name2 + "\"");
  ASSERT_NE(std::string::npos, at1) << body;
  ASSERT_NE(std::string::npos, at2) << body;
  // Which of the two names goes first is left open; history only has to agree with the order in
  // the page.
  EXPECT_LT(at1, at2) << page << "\n" << body;
}

TEST_P(HistoryTest, TheSeqGrowsWithEveryChange) {
  auto seq = [&] {
    const std::string body = h_->Serve("GET", "/history").body;
    // The number starts at the eighth character, after the brace, the quoted key and the colon,
    // and ends at the first comma.
    return std::stoull(body.substr(7, body.find(',') - 7));
  };
  const auto start = seq();
  // Reading is no change, so two requests in a row give the same seq.
  EXPECT_EQ(start, seq());
  post("one");
  const auto after_post = seq();
  EXPECT_GT(after_post, start);
  ASSERT_EQ(
      200,
      h_->Serve("DELETE", "/messages", "{\"messageId\":\"1\"}", kA).status);
  EXPECT_GT(seq(), after_post);
}

PARLEY_ON_BOTH_STORES(HistoryTest);

}  // namespace
}  // namespace parley
