/*
 * Checks gzip compression of replies, from the choice made on Accept-Encoding down to the exact
 * bytes sent. Some tests send requests through a server harness; others put the compressing writer
 * around a fake one and inspect what reaches it. The same body can be compressed piece by piece,
 * whole, from a shared body or by reusing another stream's blocks, and the tests demand identical
 * bytes from each route. Each wrapper must be closed before its output is read, because the
 * compressed stream is handed over on Close.
 */
#include "http/gzip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/shared_body.h"
#include "testutil/fake_http.h"
#include "testutil/gunzip.h"

namespace parley {
namespace {

using test::FakeResponseWriter;
using test::Gunzip;
using test::ServerHarness;

// The length is given because the literal holds zero bytes, where a plain C string would end.
const std::string kHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

// The reply of one request with the given Accept-Encoding lines.
FakeResponseWriter serve(ServerHarness& h, const char* method, const char* target,
                         std::vector<const char*> accept, std::string body = "") {
  // Each value becomes a field line of its own, in order, so a case can tell one line with a list
  // from two lines.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const char* a : accept) headers.emplace_back("Accept-Encoding", a);
  return h.Serve(method, target, std::move(body), "127.0.0.2:1", headers);
}

TEST(GzipTest, SelectionBySubstringOfTheFirstFieldLine) {
  ServerHarness h;
  struct Case {
    std::vector<const char*> accept;
    bool compressed;
  };
  // The match is a case-sensitive search for "gzip" with no parsing: "gzip;q=0" and "x-gzip"
  // contain it and compress, "GZIP" does not. The last case has two lines, and the "gzip" in the
  // second is not looked at.
  const Case kCases[] = {
      {{"gzip"}, true},          {{"gzip, deflate, br"}, true},
      {{"gzip;q=0"}, true},      {{"x-gzip"}, true},
      {{"deflate, gzip"}, true}, {{"GZIP"}, false},
      {{"*"}, false},            {{"identity"}, false},
      {{"deflate"}, false},      {{}, false},
      {{"identity", "gzip"}, false},
  };
  for (const Case& c : kCases) {
    FakeResponseWriter w = serve(h, "GET", "/", c.accept);
    std::string label = c.accept.empty() ? "(none)" : c.accept[0];
    EXPECT_EQ(200, w.status) << label;
    EXPECT_EQ("text/html", w.header.Get("Content-Type")) << label;
    EXPECT_FALSE(w.header.Has("Vary")) << label;
    EXPECT_FALSE(w.header.Has("Content-Length")) << label;
    if (c.compressed) {
      EXPECT_EQ("gzip", w.header.Get("Content-Encoding")) << label;
      EXPECT_EQ(kHeader, w.body.substr(0, 10)) << label;
      bool ok;
      EXPECT_EQ("<!doctype html><title>chat</title>\n", Gunzip(w.body, &ok));
      EXPECT_TRUE(ok) << label;
    } else {
      EXPECT_FALSE(w.header.Has("Content-Encoding")) << label;
      EXPECT_EQ("<!doctype html><title>chat</title>\n", w.body) << label;
    }
  }
}

TEST(GzipTest, EveryKindOfReplyIsCompressed) {
  ServerHarness h;
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* content_type;
    std::string plain;
  };
  // Errors, redirects and replies without a body are compressed too. Where plain is empty, the
  // body sent must still be a complete gzip stream that unpacks to nothing.
  const Case kCases[] = {
      {"GET", "/ping", "", 200, "", ""},
      {"GET", "/nowhere", "", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"PUT", "/messages", "{}", 401, "text/plain; charset=utf-8",
       "{\"error\": \"IP 127.0.0.2 not registered with username\"}\n"},
      {"GET", "/messages/length", "", 200, "application/json", "{\"length\":0}\n"},
      {"GET", "//users", "", 301, "text/html; charset=utf-8",
       "<a href=\"/users\">Moved Permanently</a>.\n\n"},
      {"PUT", "//users", "", 301, "", ""},
      {"GET", "*", "", 400, "", ""},
      {"GET", "/messages", "", 200, "text/html", "<main></main>\n"},
  };
  for (const Case& c : kCases) {
    FakeResponseWriter w = serve(h, c.method, c.target, {"gzip"}, c.body);
    EXPECT_EQ(c.status, w.status) << c.target;
    EXPECT_EQ("gzip", w.header.Get("Content-Encoding")) << c.target;
    EXPECT_EQ(c.content_type, w.header.Get("Content-Type")) << c.target;
    bool ok;
    EXPECT_EQ(c.plain, Gunzip(w.body, &ok)) << c.target;
    EXPECT_TRUE(ok) << c.target;
  }
}

TEST(GzipTest, EmptyBodyIsAWholeStream) {
  FakeResponseWriter inner;
  {
    // The wrapper is gone before the size is checked, so neither the second Close nor the
    // destructor may add bytes.
    gzipResponseWriter gz(inner);
    EXPECT_TRUE(gz.Close());
    EXPECT_TRUE(gz.Close());
  }
  // 10 bytes of header, 2 of empty deflate data and 8 of trailer, which is why the trailer is read
  // from offset 12.
  ASSERT_EQ(20u, inner.body.size());
  EXPECT_EQ(kHeader, inner.body.substr(0, 10));
  EXPECT_EQ(std::string(8, '\0'), inner.body.substr(12));  // CRC 0, ISIZE 0
  EXPECT_EQ(200, inner.status);
}

TEST(GzipTest, StatusAndFieldsPassStraightThrough) {
  FakeResponseWriter inner;
  gzipResponseWriter gz(inner);
  gz.Header().Set("X-Test", "1");
  gz.WriteHeader(409);
  std::string big;
  for (int i = 0; i < 100000; ++i) big += std::to_string(i * 7919) + ",";
  EXPECT_TRUE(gz.Write(big.substr(0, 1000)));
  // An empty write in mid-stream must neither end the stream nor change what it unpacks to.
  EXPECT_TRUE(gz.Write(""));
  EXPECT_TRUE(gz.Write(big.substr(1000)));
  EXPECT_TRUE(gz.Close());
  EXPECT_EQ(409, inner.status);
  EXPECT_EQ("1", inner.header.Get("X-Test"));
  bool ok;
  EXPECT_EQ(big, Gunzip(inner.body, &ok));
  EXPECT_TRUE(ok);
  EXPECT_LT(inner.body.size(), big.size() / 2);
}

TEST(GzipTest, FirstWriteSendsTheStatusAndCloseHandsOverTheWholeStream) {
  FakeResponseWriter inner;
  gzipResponseWriter gz(inner);
  gz.Header().Set("X-Before", "1");
  EXPECT_TRUE(gz.Write("hello "));
  EXPECT_TRUE(inner.wrote_header);
  EXPECT_EQ(200, inner.status);
  // The first write has already sent 200, so this later status has no effect.
  gz.WriteHeader(500);
  EXPECT_TRUE(gz.Write("world"));
  // Only the status has gone out so far; the compressed bytes are held back and arrive as a single
  // write on Close.
  EXPECT_EQ(0, inner.writes);
  EXPECT_TRUE(gz.Close());
  EXPECT_FALSE(gz.Write("late"));
  EXPECT_EQ(200, inner.status);
  EXPECT_EQ(1, inner.writes);
  EXPECT_EQ(kHeader, inner.body.substr(0, 10));
  bool ok;
  EXPECT_EQ("hello world", Gunzip(inner.body, &ok));
  EXPECT_TRUE(ok);
}

// What the wrapper sends for `body` written by a handler in the given
// pieces.
std::string freshStream(std::string_view body,
                        std::vector<std::size_t> cuts = {}) {
  FakeResponseWriter inner;
  gzipResponseWriter gz(inner);
  std::size_t at = 0;
  // The cuts are offsets into the body, not lengths: {6} splits "hello world" into "hello " and
  // "world".
  for (std::size_t cut : cuts) {
    gz.Write(body.substr(at, cut - at));
    at = cut;
  }
  // Without cuts Write is called even for an empty body, so this covers an empty write, as opposed
  // to no write at all.
  if (at < body.size() || cuts.empty()) gz.Write(body.substr(at));
  gz.Close();
  return inner.body;
}

// Bodies of every kind of size: empty, small, past one output chunk of the
// compressor, incompressible, and large and repetitive.
std::vector<std::string> sampleBodies() {
  std::vector<std::string> bodies = {"", "x", "{\"length\":1000}\n"};
  std::string numbers;
  // The largest product is 199999 * 7919 = 1583792081, which fits a 32-bit int; an i above 271181
  // would overflow.
  for (int i = 0; i < 200000; ++i) numbers += std::to_string(i * 7919) + ",";
  bodies.push_back(numbers);
  std::string noise(70000, '\0');
  // A xorshift generator with a fixed seed gives the same noise on every run. The seed must not be
  // zero, since zero would only ever yield zeros.
  std::uint32_t x = 2463534242u;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  bodies.push_back(noise);
  bodies.push_back(std::string(3 << 20, 'a'));
  return bodies;
}

TEST(GzipTest, AWholeBodyCompressesToTheWrappersBytes) {
  for (const std::string& body : sampleBodies()) {
    std::shared_ptr<const std::string> whole = GzipBody(body);
    ASSERT_TRUE(whole) << body.size();
    // Comparing the raw bytes is stricter than comparing the unpacked text: both routes must make
    // the same compression choices.
    EXPECT_EQ(freshStream(body), *whole) << body.size();
    bool ok;
    EXPECT_EQ(body, Gunzip(*whole, &ok)) << body.size();
    EXPECT_TRUE(ok) << body.size();
  }
}

// An empty body can arise from an empty write, from no write or from GzipBody, and all of them
// must equal what the bare compressor gives after Write, Finish and Take.
TEST(GzipTest, AnEmptyBodyIsTheCompressorsOwnEmptyStream) {
  GzipStream stream;
  ASSERT_TRUE(stream.Write(""));
  ASSERT_TRUE(stream.Finish());
  const std::string deflated = stream.Take();
  EXPECT_EQ(deflated, *GzipBody(""));
  EXPECT_EQ(deflated, freshStream(""));
  FakeResponseWriter inner;
  {
    gzipResponseWriter gz(inner);  // nothing written at all
    gz.Close();
  }
  EXPECT_EQ(deflated, inner.body);
}

TEST(GzipTest, ABodyOfferedWholeSendsItsStreamMadeOnce) {
  for (const std::string& body : sampleBodies()) {
    auto shared = std::make_shared<const SharedBody>(
        std::make_shared<const std::string>(body));
    // Two replies use one shared body, so the second must send the same bytes after the first has
    // already used it.
    for (int reply = 0; reply < 2; ++reply) {
      FakeResponseWriter inner;
      gzipResponseWriter gz(inner);
      gz.Header().Set("Content-Type", "text/html");
      EXPECT_TRUE(gz.WriteBody(shared));
      EXPECT_TRUE(gz.Close());
      EXPECT_FALSE(gz.Write("late"));
      EXPECT_EQ(200, inner.status);
      EXPECT_EQ(1, inner.writes);
      EXPECT_EQ(freshStream(body), inner.body) << body.size();
    }
    EXPECT_EQ(shared->Compressed(), shared->Compressed());
  }
}

TEST(GzipTest, ABodyOfferedAfterAWriteIsCompressedWithIt) {
  auto shared = std::make_shared<const SharedBody>(
      std::make_shared<const std::string>("world"));
  FakeResponseWriter inner;
  gzipResponseWriter gz(inner);
  gz.WriteHeader(404);
  EXPECT_TRUE(gz.Write("hello "));
  EXPECT_TRUE(gz.WriteBody(shared));
  EXPECT_TRUE(gz.Close());
  EXPECT_EQ(404, inner.status);
  // With "hello " already in the stream, a ready-made stream of "world" cannot stand alone, so the
  // body joins the open one. The cut at 6 repeats the same two writes for the comparison.
  EXPECT_EQ(freshStream("hello world", {6}), inner.body);
}

// A writer that does not compress must still accept a shared body, sending its plain bytes and the
// default status.
TEST(GzipTest, APlainWriterSendsTheBytesOfABodyOfferedWhole) {
  auto bytes = std::make_shared<const std::string>("plain");
  FakeResponseWriter w;
  EXPECT_TRUE(w.WriteBody(std::make_shared<const SharedBody>(bytes)));
  EXPECT_EQ("plain", w.body);
  EXPECT_EQ(200, w.status);
}

// A body of several blocks, and one that begins as a compressed body does:
// the stream that reuses the other's blocks is the fresh stream, byte for
// byte, and decompresses to the body.
TEST(GzipTest, AStreamThatReusesAnothersBlocksIsTheFreshStream) {
  constexpr std::size_t K = GzipStream::kBlock;
  std::string base;
  for (std::size_t i = 0; base.size() < 3 * K + 100; ++i) {
    base += "<p>" + std::to_string(i * 7919 % 100003) + "</p>";
  }
  // Null and 0 mean there is no earlier stream to reuse, so every block is compressed afresh.
  const std::shared_ptr<const GzipBlocks> base_blocks =
      GzipBodyBlocks(base, nullptr, 0);
  ASSERT_NE(base_blocks, nullptr);
  EXPECT_EQ(base_blocks->ends.size(), 3u);
  bool ok = false;
  EXPECT_EQ(Gunzip(base_blocks->stream, &ok), base);
  EXPECT_TRUE(ok);
  struct Case {
    std::size_t same;  // the bytes kept of base
    std::string after;
  };
  // The sizes sit around block edges: K - 1 kept bytes plus "x" make exactly one block with no
  // whole block kept, while 3 * K kept plus K + 3 new ones run past the end of base.
  const Case cases[] = {
      {base.size(), "<p>one more</p>"},     // appended
      {K - 1, "x"},                          // less than a block kept
      {K, std::string(10, 'y')},             // exactly one block
      {2 * K + 1, ""},                       // cut
      {3 * K, std::string(K + 3, 'z')},      // past base's last block
      {base.size(), ""},                     // the same bytes
  };
  for (const Case& c : cases) {
    const std::string body = base.substr(0, c.same) + c.after;
    // The last argument promises that the first c.same bytes equal those of base, which the substr
    // above ensures.
    const std::shared_ptr<const GzipBlocks> reused =
        GzipBodyBlocks(body, base_blocks.get(), c.same);
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(reused->stream, *GzipBody(body)) << c.same;
    EXPECT_EQ(Gunzip(reused->stream, &ok), body) << c.same;
    EXPECT_TRUE(ok);
    // The final block has no entry in ends, even when it is full: K bytes give 0, K + 10 give 1
    // and 2 * K + 1 give 2. The body is never empty here, so the subtraction cannot wrap.
    EXPECT_EQ(reused->ends.size(), (body.size() - 1) / K) << c.same;
  }
}

}  // namespace
}  // namespace parley
