// RequestReader: reads the requests of one connection, one after another,
// from a ByteSource, applying the framing rules of HTTP/1.1 strictly enough
// that every byte of the connection belongs to exactly one request or ends
// it with a refusal.
#ifndef PARLEY_HTTP_REQUEST_PARSER_H_
#define PARLEY_HTTP_REQUEST_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/system/error_code.hpp>

#include "http/response_writer.h"
#include "util/byte_source.h"

namespace parley {

// The request head may take this many bytes; a longer one is refused with
// 431. Fields of any length within it are held.
inline constexpr std::size_t kHeaderLimit = 1 << 20;

// What the parsed form of a head may cost: the head's own limit and room
// for the bookkeeping of a few fields. A head whose parsed form would cost
// more (a great many tiny fields, each with a list entry of its own) is
// refused with 431 as an overlong one is, so that a head costs at most
// about twice kHeaderLimit while it is parsed and this much once it is.
inline constexpr std::size_t kParsedHeadLimit = kHeaderLimit + (16 << 10);

// Reads request heads and bodies from one ByteSource. The source is
// borrowed and must outlive the reader. Not thread-safe: one connection
// thread uses it.
//
// Framing, beyond what the grammar asks: a request is refused (kMalformed)
// when its Transfer-Encoding's final coding is not "chunked", when it has
// both Transfer-Encoding and Content-Length, when an HTTP/1.0 request has
// Transfer-Encoding, when it has several Host lines, and when an HTTP/1.1
// request has none. After a refusal nothing more is read: the bytes that
// follow belong to no request.
class RequestReader {
 public:
  enum class Head {
    kRequest,    // a request head was read; its body may follow
    kEnd,        // the input ended (or failed) before a request began
    kCut,        // the input ended or failed inside a request head
    kTooLarge,   // the head is longer than kHeaderLimit: 431
    kMalformed,  // the head breaks the grammar or the framing rules: 400
  };

  explicit RequestReader(ByteSource* source);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads the next request head and fills r->method, r->target, r->version
  // and r->header (trailer fields are not added). Call only when the body
  // of the previous request has ended. Once a head is read, the bytes it
  // was read from are let go: only what follows it stays buffered.
  Head ReadHead(Request* r);

  // What the parsed form of the last head read is charged: the allocations
  // of its method, its target (three times: with the path and query split
  // from it) and fields, and the field list's capacity. At most
  // kParsedHeadLimit for a head that ReadHead gave as kRequest.
  std::size_t HeadCost() const;

  // Whether the request asks to keep the connection afterwards, by its
  // version and Connection field. REQUIRES: ReadHead gave kRequest.
  bool KeepAlive() const;

  // Reads up to n body bytes into buf: what has arrived, waiting only when
  // nothing has. Returns the count; 0 once the body has ended or could not
  // be read further (failed() tells which).
  std::size_t ReadBody(char* buf, std::size_t n);

  // Reads and discards up to `limit` body bytes: the ones already read from
  // the source, and one read of the source when there are none. Returns the
  // count discarded. Waits only when nothing has arrived.
  std::size_t DiscardSome(std::size_t limit);

  // Whether the current request's body has been read to its end.
  bool BodyDone() const;
  // Whether reading the body failed: the input ended, broke the chunked
  // framing, or its trailer grew past kHeaderLimit. The connection cannot
  // go on.
  bool failed() const { return failed_; }
  // How many body bytes are known to be still to come: all of them under
  // Content-Length, what the current chunk has left under chunked framing
  // (after reading the chunk lines that have arrived, but no body byte).
  std::uint64_t BodyLeftAtLeast();
  // Whether bytes have been read from the source that no request has
  // consumed yet.
  bool HasBufferedInput() const;
  // Bytes of the input that requests have consumed so far, heads and
  // bodies, refused heads not included.
  std::uint64_t consumed() const { return consumed_; }

 private:
  class Parser;
  struct Buffer;

  // Passes the buffered bytes to the parser; returns the count it took.
  std::size_t put(boost::system::error_code& ec);
  // Reads once from the source into the buffer; false at the end.
  bool fill();
  // Takes up to n body bytes into buf, or drops them with `discard`; with
  // `one_read` the source is read at most once.
  std::size_t body(char* buf, std::size_t n, bool discard, bool one_read);

  ByteSource* const source_;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<Parser> parser_;
  bool failed_ = false;
  std::uint64_t consumed_ = 0;
};

}  // namespace parley

#endif  // PARLEY_HTTP_REQUEST_PARSER_H_
