#include "http/request_parser.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstring>
#include <string>

namespace parley {

namespace beast = boost::beast;

namespace {

// Reads of the source ask for at most this much.
constexpr std::size_t kReadSize = 64 * 1024;

// The read buffer never grows past this: a head, a chunk line or a trailer
// is refused once it is longer than kHeaderLimit, which a buffer of that
// much and one read more shows.
constexpr std::size_t kBufferLimit = kHeaderLimit + 2 * kReadSize;

// What the allocator gives a std::string of `length` characters beyond the
// object itself: nothing within the in-place buffer of 15, otherwise a
// block for the characters and their terminator with the allocator's
// header word, in steps of 16.
constexpr std::size_t heapBytes(std::size_t length) {
  return length <= 15 ? 0 : (length + 1 + 8 + 15) & ~std::size_t{15};
}

bool isParseError(const beast::error_code& ec) {
  return ec && ec != beast::http::error::need_more &&
         ec != beast::http::error::need_buffer;
}

}  // namespace

// The parser of one request: it records the head into a Request (with no
// limit on the length of a field but the head's own) and hands body bytes
// to a sink that the reader sets for each read.
class RequestReader::Parser : public beast::http::basic_parser<true> {
 public:
  explicit Parser(Request* out) : out_(out) {
    header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    body_limit(boost::none);
    // Each put stops after the head, a chunk line or a piece of body, so
    // that reading a head never parses the body behind it.
    eager(false);
  }

  // Body bytes go to buf (or are dropped, with discard) until n are taken.
  void SetSink(char* buf, std::size_t n, bool discard) {
    dest_ = buf;
    left_ = n;
    discard_ = discard;
    taken_ = 0;
  }
  std::size_t taken() const { return taken_; }
  // What the chunk being read has left.
  std::uint64_t chunk_left() const { return chunk_left_; }
  // What the parsed head costs (RequestReader::HeadCost).
  std::size_t cost() const {
    return strings_cost_ +
           out_->header.fields().capacity() * sizeof(HeaderFields::Field);
  }

 private:
  void on_request_impl(beast::http::verb, beast::string_view method,
                       beast::string_view target, int version,
                       beast::error_code& ec) override {
    // Charged before it is held, so that a refused head costs no more.
    strings_cost_ = heapBytes(method.size()) + 3 * heapBytes(target.size());
    if (cost() > kParsedHeadLimit) {
      ec = beast::http::error::header_limit;
      return;
    }
    out_->method.assign(method.data(), method.size());
    out_->target.assign(target.data(), target.size());
    out_->version = version;
  }

  void on_response_impl(int, beast::string_view, int,
                        beast::error_code& ec) override {
    ec = beast::http::error::bad_version;  // a request parser sees none
  }

  void on_field_impl(beast::http::field f, beast::string_view name,
                     beast::string_view value, beast::error_code& ec) override {
    if (head_done_) return;  // trailer fields are read past, not kept
    // Charged before it is held, with the list's next growth (it doubles).
    strings_cost_ += heapBytes(name.size()) + heapBytes(value.size());
    const auto& fields = out_->header.fields();
    const std::size_t entries =
        fields.size() < fields.capacity() ? fields.capacity()
                                          : std::max<std::size_t>(1, 2 * fields.size());
    if (strings_cost_ + entries * sizeof(HeaderFields::Field) >
        kParsedHeadLimit) {
      ec = beast::http::error::header_limit;
      return;
    }
    out_->header.Add(std::string_view(name), std::string_view(value));
    if (f == beast::http::field::host) ++host_lines_;
    if (f == beast::http::field::content_length) has_length_ = true;
    if (f == beast::http::field::transfer_encoding) {
      has_codings_ = true;
      for (beast::string_view coding : beast::http::token_list{value}) {
        final_chunked_ = beast::iequals(coding, "chunked");
      }
    }
  }

  // The framing rules that the grammar alone leaves open: a body whose end
  // two readers could place differently is never read.
  void on_header_impl(beast::error_code& ec) override {
    head_done_ = true;
    const bool http11 = out_->version >= 11;
    if (has_codings_ && (!final_chunked_ || has_length_ || !http11)) {
      ec = beast::http::error::bad_transfer_encoding;
    } else if (host_lines_ > 1 || (http11 && host_lines_ == 0)) {
      ec = beast::http::error::bad_value;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         beast::error_code&) override {}

  std::size_t on_body_impl(beast::string_view body,
                           beast::error_code& ec) override {
    return take(body, ec);
  }

  void on_chunk_header_impl(std::uint64_t size, beast::string_view,
                            beast::error_code&) override {
    chunk_left_ = size;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return take(body, ec);
  }

  void on_finish_impl(beast::error_code&) override {}

  std::size_t take(beast::string_view body, beast::error_code& ec) {
    const std::size_t n = std::min(body.size(), left_);
    if (!discard_ && n > 0) std::memcpy(dest_ + taken_, body.data(), n);
    taken_ += n;
    left_ -= n;
    chunk_left_ -= std::min<std::uint64_t>(chunk_left_, n);
    if (n < body.size()) ec = beast::http::error::need_buffer;
    return n;
  }

  Request* const out_;
  std::size_t strings_cost_ = 0;  // the heap blocks of the head's texts
  bool head_done_ = false;
  int host_lines_ = 0;
  bool has_length_ = false;
  bool has_codings_ = false;
  // Whether the last coding of the Transfer-Encoding lines is "chunked".
  bool final_chunked_ = false;

  char* dest_ = nullptr;
  std::size_t left_ = 0;
  bool discard_ = false;
  std::size_t taken_ = 0;
  std::uint64_t chunk_left_ = 0;
};

struct RequestReader::Buffer {
  beast::flat_buffer bytes{kBufferLimit};
};

RequestReader::RequestReader(ByteSource* source)
    : source_(source), buffer_(std::make_unique<Buffer>()) {}

RequestReader::~RequestReader() = default;

bool RequestReader::fill() {
  beast::flat_buffer& b = buffer_->bytes;
  // An idle connection keeps a small buffer, however large the last head.
  if (b.size() == 0 && b.capacity() > kReadSize) b.shrink_to_fit();
  auto space = b.prepare(beast::read_size(b, kReadSize));
  const std::size_t n =
      source_->ReadSome(static_cast<char*>(space.data()), space.size());
  b.commit(n);
  return n > 0;
}

std::size_t RequestReader::put(beast::error_code& ec) {
  beast::flat_buffer& b = buffer_->bytes;
  const std::size_t used = parser_->put(b.data(), ec);
  b.consume(used);
  return used;
}

RequestReader::Head RequestReader::ReadHead(Request* r) {
  parser_ = std::make_unique<Parser>(r);
  failed_ = false;
  bool began = HasBufferedInput();
  // The parser takes the request line as soon as it is whole, the fields
  // only together.
  std::uint64_t taken = 0;
  for (;;) {
    if (HasBufferedInput()) {
      beast::error_code ec;
      taken += put(ec);
      if (ec == beast::http::error::header_limit) return Head::kTooLarge;
      if (isParseError(ec)) return Head::kMalformed;
      if (parser_->is_header_done()) {
        consumed_ += taken;
        // The head's bytes are parsed: keep only what follows them.
        beast::flat_buffer& b = buffer_->bytes;
        if (b.capacity() > kReadSize) b.shrink_to_fit();
        return Head::kRequest;
      }
    }
    if (!fill()) return began ? Head::kCut : Head::kEnd;
    began = true;
  }
}

bool RequestReader::KeepAlive() const { return parser_->keep_alive(); }

std::size_t RequestReader::HeadCost() const {
  return parser_ ? parser_->cost() : 0;
}

std::size_t RequestReader::body(char* buf, std::size_t n, bool discard,
                                bool one_read) {
  if (n == 0 || failed_ || parser_->is_done()) return 0;
  parser_->SetSink(buf, n, discard);
  bool read_once = false;
  for (;;) {
    if (HasBufferedInput()) {
      beast::error_code ec;
      const std::size_t used = put(ec);
      consumed_ += used;
      if (isParseError(ec)) {
        failed_ = true;
        break;
      }
      if (parser_->taken() > 0 || parser_->is_done()) break;
      // A chunk line or trailer that does not end within the head's limit
      // is refused like an overlong head.
      if (ec == beast::http::error::need_more &&
          buffer_->bytes.size() > kHeaderLimit) {
        failed_ = true;
        break;
      }
      if (used > 0 && HasBufferedInput()) continue;
    }
    if (one_read && read_once) break;
    if (!fill()) {
      failed_ = true;
      break;
    }
    read_once = true;
  }
  const std::size_t got = parser_->taken();
  parser_->SetSink(nullptr, 0, false);
  return got;
}

std::size_t RequestReader::ReadBody(char* buf, std::size_t n) {
  return body(buf, n, /*discard=*/false, /*one_read=*/false);
}

std::size_t RequestReader::DiscardSome(std::size_t limit) {
  return body(nullptr, limit, /*discard=*/true, /*one_read=*/true);
}

bool RequestReader::BodyDone() const { return parser_->is_done(); }

std::uint64_t RequestReader::BodyLeftAtLeast() {
  if (parser_->is_done() || failed_) return 0;
  if (!parser_->chunked()) {
    boost::optional<std::uint64_t> left = parser_->content_length_remaining();
    return left ? *left : 0;
  }
  // Reads the chunk lines that have arrived, taking no body byte.
  if (HasBufferedInput()) {
    parser_->SetSink(nullptr, 0, true);
    beast::error_code ec;
    consumed_ += put(ec);
    if (isParseError(ec)) failed_ = true;
  }
  return failed_ ? 0 : parser_->chunk_left();
}

bool RequestReader::HasBufferedInput() const {
  return buffer_->bytes.size() > 0;
}

}  // namespace parley
