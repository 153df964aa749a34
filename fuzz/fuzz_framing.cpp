// Fuzzes request framing: the input is the byte stream of one connection,
// fed through the HTTP layer's RequestReader in pieces of varying sizes,
// with bodies read, dropped or left as a handler might. Every byte must be
// accounted to exactly one request or to the refusal that ends the
// connection:
//  - the requests read, each re-read alone from its own bytes, give the
//    same head and body and end exactly at their last byte;
//  - a refused head is refused too when its bytes are read from a fresh
//    reader in other pieces, and nothing after it is read as a request;
//  - every request read obeys the framing rules (Host, Transfer-Encoding,
//    Content-Length).
// The first input byte picks the piece sizes; the rest is the stream.
#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/request_parser.h"

namespace {

// Hands out the input in pieces: sizes cycle through a short list that the
// seed picks, from one byte up to 64 KiB.
class PieceSource : public parley::ByteSource {
 public:
  PieceSource(std::string_view data, unsigned seed) : data_(data) {
    static constexpr std::size_t kSizes[] = {1, 2, 3, 7, 16, 100, 4096, 65536};
    for (int i = 0; i < 4; ++i) sizes_.push_back(kSizes[(seed >> (2 * i)) & 7]);
  }
  std::size_t ReadSome(char* buf, std::size_t n) override {
    const std::size_t take =
        std::min({n, data_.size() - pos_, sizes_[turn_++ % sizes_.size()]});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  std::size_t delivered() const { return pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  std::vector<std::size_t> sizes_;
  std::size_t turn_ = 0;
};

struct Read {
  parley::RequestReader::Head head;
  parley::Request request;
  std::string body;       // the bytes ReadBody gave
  bool body_done = false;
  bool failed = false;
};

// Reads one request and as much of its body as `style` says: 0 reads it
// all, 1 drops it all, 2 reads a little and drops the rest.
Read readOne(parley::RequestReader& reader, int style) {
  Read r;
  r.head = reader.ReadHead(&r.request);
  if (r.head != parley::RequestReader::Head::kRequest) return r;
  char buf[777];
  std::size_t reads = 0;
  while (!reader.BodyDone() && !reader.failed()) {
    if (style == 0 || (style == 2 && reads < 3)) {
      const std::size_t n = reader.ReadBody(buf, sizeof buf);
      r.body.append(buf, n);
      if (n == 0) break;
      ++reads;
    } else {
      reader.BodyLeftAtLeast();
      reader.DiscardSome(1 << 16);
    }
  }
  r.body_done = reader.BodyDone();
  r.failed = reader.failed();
  return r;
}

void checkFramingRules(const parley::Request& r) {
  const auto hosts = r.header.Values("Host");
  const auto codings = r.header.Values("Transfer-Encoding");
  if (r.version >= 11) {
    FUZZ_CHECK(hosts.size() == 1);
  } else {
    FUZZ_CHECK(hosts.size() <= 1);
  }
  if (codings.empty()) return;
  FUZZ_CHECK(r.version >= 11);
  FUZZ_CHECK(!r.header.Has("Content-Length"));
  std::string last;
  for (std::string_view line : codings) {
    for (auto coding : boost::beast::http::token_list{line}) {
      last.assign(coding.data(), coding.size());
    }
  }
  FUZZ_CHECK(boost::beast::iequals(last, "chunked"));
}

bool sameHead(const parley::Request& a, const parley::Request& b) {
  return a.method == b.method && a.target == b.target &&
         a.version == b.version && a.header.fields() == b.header.fields();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1,
                               size - 1);
  PieceSource source(input, seed);
  parley::RequestReader reader(&source);
  std::uint64_t start = 0;  // where the next request begins
  for (int index = 0;; ++index) {
    const Read r = readOne(reader, (seed + index) % 3);
    FUZZ_CHECK(reader.consumed() <= source.delivered());
    if (r.head != parley::RequestReader::Head::kRequest) {
      // Nothing was taken by the refused (or absent) head, and a fresh
      // reader refuses the same bytes the same way.
      FUZZ_CHECK(reader.consumed() == start);
      const std::string_view rest = input.substr(start);
      if (r.head == parley::RequestReader::Head::kEnd) {
        FUZZ_CHECK(rest.empty());
        break;
      }
      // Which refusal it is (400 or 431) may depend on where reads end, as
      // the parser meets a bad line before or after it sees the head's end.
      PieceSource again(rest, seed >> 1);
      parley::RequestReader fresh(&again);
      parley::Request ignored;
      const parley::RequestReader::Head head = fresh.ReadHead(&ignored);
      FUZZ_CHECK(head != parley::RequestReader::Head::kRequest &&
                 head != parley::RequestReader::Head::kEnd);
      break;
    }
    checkFramingRules(r.request);
    if (!r.body_done) {
      // The body broke off (input ended or bad chunking): the connection
      // ends here, and so does the accounting.
      FUZZ_CHECK(r.failed);
      break;
    }
    const std::uint64_t end = reader.consumed();
    FUZZ_CHECK(end > start);
    // The request read again from its own bytes alone: the same head and
    // body, ending at its last byte.
    const std::string_view own = input.substr(start, end - start);
    PieceSource alone(own, seed >> 3);
    parley::RequestReader fresh(&alone);
    const Read again = readOne(fresh, 0);
    FUZZ_CHECK(again.head == parley::RequestReader::Head::kRequest);
    FUZZ_CHECK(sameHead(again.request, r.request));
    FUZZ_CHECK(again.body_done);
    FUZZ_CHECK(fresh.consumed() == own.size());
    FUZZ_CHECK(!fresh.HasBufferedInput());
    if ((seed + index) % 3 == 0) FUZZ_CHECK(again.body == r.body);
    start = end;
  }
  return 0;
}
