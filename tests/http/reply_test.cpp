/*
 * Checks the JSON that replies carry and the JSON that requests bring in. JSONReplyBody builds the
 * text that writeJSONReply sends, writeErrorReply sends a fixed form with its own headers, and
 * decodeJSONBody pulls one text member out of a request body. The fakes record status, fields and
 * the number of writes.
 */
#include "http/reply.h"

#include <gtest/gtest.h>

#include "testutil/fake_http.h"

namespace parley {
namespace {

using test::FakeRequest;
using test::FakeResponseWriter;

TEST(JSONReplyTest, WritesMembersSortedWithoutWhiteSpace) {
  // An empty list is written as null, not as [], so clients have to accept both forms.
  std::vector<std::string> none;
  std::vector<std::string> two = {"a", ""};
  EXPECT_EQ("{\"from\":\"guest_7\",\"status\":\"Message received\"}\n",
            JSONReplyBody({{"status", std::string_view("Message received")},
                           {"from", std::string_view("guest_7")}}));
  EXPECT_EQ("{\"length\":-12}\n", JSONReplyBody({{"length", std::int64_t{-12}}}));
  EXPECT_EQ("{\"hasUsername\":false,\"username\":\"\"}\n",
            JSONReplyBody({{"username", std::string_view("")},
                           {"hasUsername", false}}));
  EXPECT_EQ("{\"users\":null}\n", JSONReplyBody({{"users", &none}}));
  EXPECT_EQ("{\"users\":[\"a\",\"\"]}\n", JSONReplyBody({{"users", &two}}));
}

TEST(JSONReplyTest, EscapesTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"a\"b\\c", R"(a\"b\\c)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x00\x01\x1b\x1f", 4), R"(\u0000\u0001\u001b\u001f)"},
      {"<a&b>", R"(\u003ca\u0026b\u003e)"},
      {"\u2028\u2029", R"(\u2028\u2029)"},
      {"\xff", R"(\ufffd)"},
      {"a\xc3(b", R"(a\ufffd(b)"},
      {"\xe2\x82", R"(\ufffd\ufffd)"},
      {"'/\x7f\u00e9\U0001F600", "'/\x7f\u00e9\U0001F600"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ("{\"m\":\"" + c.want + "\"}\n",
              JSONReplyBody({{"m", std::string_view(c.in)}}))
        << c.in;
  }
}

TEST(JSONReplyTest, IsOneWriteWithImpliedStatus) {
  FakeResponseWriter w;
  w.Header().Set("Content-Type", "application/json");
  writeJSONReply(w, {{"status", std::string_view("success")}});
  EXPECT_EQ(200, w.status);
  EXPECT_EQ(1, w.writes);
  EXPECT_EQ("{\"status\":\"success\"}\n", w.body);
  EXPECT_EQ("application/json", w.header.Get("Content-Type"));
}

TEST(ErrorReplyTest, ReplacesContentTypeAndKeepsContentEncoding) {
  FakeResponseWriter w;
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Encoding", "gzip");
  // This length belongs to a body that is never sent, so the error reply has to drop it.
  w.Header().Set("Content-Length", "99");
  writeErrorReply(w, 405, "Method not allowed");
  EXPECT_EQ(405, w.status);
  EXPECT_EQ(1, w.writes);
  EXPECT_EQ("{\"error\": \"Method not allowed\"}\n", w.body);
  // 11 bytes up to the message, 18 for the message, 2 to close and 1 for the newline.
  EXPECT_EQ(32u, w.body.size());
  EXPECT_EQ("text/plain; charset=utf-8", w.header.Get("Content-Type"));
  EXPECT_EQ("nosniff", w.header.Get("X-Content-Type-Options"));
  EXPECT_EQ("gzip", w.header.Get("Content-Encoding"));
  EXPECT_FALSE(w.header.Has("Content-Length"));
  EXPECT_FALSE(w.header.Has("Allow"));
}

TEST(ErrorReplyTest, InsertsTheMessageUnescaped) {
  FakeResponseWriter w;
  writeErrorReply(w, 401, "IP a\"<b> not registered with username");
  EXPECT_EQ("{\"error\": \"IP a\"<b> not registered with username\"}\n", w.body);
}

TEST(DecodeJSONBodyTest, OutcomeByBody) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"null", ""},
      {" {}", ""},
      {"{\"other\": [1, {\"message\": 5}]}", ""},
      {"{\"message\": \"hi\"}", "hi"},
      {"{\"message\": null}", ""},
      {"{\"MESSAGE\": \"caps\"}", "caps"},
      {"{\"me\xc5\xbf\xc5\xbf" "age\": \"long s\"}", "long s"},
      {"{\"message\": \"a\", \"message\": \"b\"}", "b"},
      {"{\"message\": \"a\", \"Message\": null}", "a"},
      {"{\"message\": \"a\", \"message\": 1}", std::nullopt},
      {"{\"message\": 1, \"message\": \"a\"}", std::nullopt},
      {"{\"message\": true}", std::nullopt},
      {"{\"message\": {}}", std::nullopt},
      {"{\"message\": []}", std::nullopt},
      {"[]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"12", std::nullopt},
      {"true", std::nullopt},
      {"{\"message\": \"cut", std::nullopt},
      {"{\"message\": \"x\"", std::nullopt},
      {"{\"message\": \"a\nb\"}", std::nullopt},
      {"{\"message\": \"ok\"} trailing {{{ garbage", "ok"},
      {"{\"message\": \"\\u00e9\\ud83d\\ude00\\n\"}", "\u00e9\U0001F600\n"},
      {"{\"message\": \"\\ud800x\"}", "\xef\xbf\xbdx"},
      {"{\"message\": \"\xff\"}", "\xef\xbf\xbd"},
  };
  for (const Case& c : kCases) {
    FakeRequest r("PUT", "/messages", c.body);
    EXPECT_EQ(c.want, decodeJSONBody(r.req, "message")) << c.body;
  }
}

TEST(DecodeJSONBodyTest, KelvinSignMatchesK) {
  // The name is three bytes long and still matches the one-byte "k", so names cannot be told apart
  // by length before folding.
  FakeRequest r("PUT", "/x", "{\"\xe2\x84\xaa\": \"kelvin\"}");
  EXPECT_EQ("kelvin", decodeJSONBody(r.req, "k"));
}

}  // namespace
}  // namespace parley
