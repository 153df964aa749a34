// GzipMiddleware: gzip compression of reply bodies for clients whose
// Accept-Encoding mentions gzip; GzipStream, the compressor it uses.
#ifndef PARLEY_HTTP_GZIP_H_
#define PARLEY_HTTP_GZIP_H_

#include <zlib.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/response_writer.h"
#include "http/shared_body.h"

namespace parley {

// Where one block of a gzip stream ends (GzipStream): the end of its
// compressed bytes in the stream, and the CRC-32 and length of the input up
// to its end.
struct GzipBlockEnd {
  std::size_t stream_end = 0;
  unsigned long crc = 0;
  std::size_t input_end = 0;
};

// A whole gzip stream with the ends of its blocks (all but the last).
struct GzipBlocks {
  std::string stream;
  std::vector<GzipBlockEnd> ends;
};

// One gzip stream kept in memory: DEFLATE level 6 (raw, window 15, memory
// level 8, default strategy, no dictionary) between the fixed header 1f 8b
// 08 00 00000000 00 ff and the CRC-32 and length trailer. The input is
// compressed in blocks of kBlock bytes, each alone (the compressor starts
// afresh at each block, and a block that more input follows ends with a
// full flush), so that a body that begins with the same blocks as one
// compressed before reuses their compressed bytes (StartFrom) and costs
// only the rest. The same input always gives the same bytes, whoever
// compresses it and whatever it reused. Not thread-safe.
class GzipStream {
 public:
  // Each block boundary costs what the compressor learnt of the block
  // before: on a message page of 25 MB, 1.5 % more stream at 1 MiB (5.6 %
  // at 256 KiB), against about 3 ms to compress a block again.
  static constexpr std::size_t kBlock = 1024 * 1024;

  GzipStream() = default;
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Makes the compressor and starts the stream with the header; later calls
  // do nothing. False when the compressor cannot be made.
  bool Start();
  // Start, then the first `blocks` blocks of `base` (at most its ends),
  // whose input is the first bytes of this stream's: the input to Write
  // follows theirs. REQUIRES: nothing written yet.
  bool StartFrom(const GzipBlocks& base, std::size_t blocks);
  // Compresses the bytes (Start first). False after Finish or a failure.
  bool Write(std::string_view bytes);
  // Ends the stream: what is pending, the final block and the trailer
  // (Start first). False on a failure; later calls do nothing.
  bool Finish();
  // The stream so far, handed over (whole once Finish succeeded).
  std::string Take() { return std::move(stream_); }
  // The ends of the blocks so far, handed over.
  std::vector<GzipBlockEnd> TakeEnds() { return std::move(ends_); }

 private:
  bool deflateInto(std::string_view in, int flush);
  // Ends the current block: a full flush, and the compressor afresh.
  bool endBlock();

  z_stream z_{};
  std::string stream_;  // header first
  bool started_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool initialized_ = false;
  uLong crc_ = 0;
  std::size_t size_ = 0;
  std::size_t in_block_ = 0;  // input of the current block
  std::vector<GzipBlockEnd> ends_;
};

// The whole gzip stream of `body`: what gzipResponseWriter sends for a
// body written in one write. Null when the compressor cannot be made.
std::shared_ptr<const std::string> GzipBody(std::string_view body);
// The same stream with its block ends, reusing the blocks of `base` (when
// not null) that lie wholly within the first `same` bytes of `body`, which
// are the first bytes of base's input too.
std::shared_ptr<const GzipBlocks> GzipBodyBlocks(std::string_view body,
                                                 const GzipBlocks* base,
                                                 std::size_t same);

// A reply writer that passes header fields and status straight to the
// wrapped writer and sends only the body through a GzipStream. The stream
// is handed to the wrapped writer whole, by pointer, at Close, so that a
// large body is never copied to grow the reply. Made for one request and
// owned by the wrapper's handler; borrows the wrapped writer. Not
// thread-safe.
class gzipResponseWriter : public parley::ResponseWriter {
 public:
  explicit gzipResponseWriter(parley::ResponseWriter& inner);
  gzipResponseWriter(const gzipResponseWriter&) = delete;
  gzipResponseWriter& operator=(const gzipResponseWriter&) = delete;

  HeaderFields& Header() override { return ResponseWriter.Header(); }
  void WriteHeader(int status) override { ResponseWriter.WriteHeader(status); }
  // Compresses the bytes; the first call, even of no bytes, starts the
  // stream with the gzip header and sends the status (200 unless one was
  // sent). Returns false after Close or a failure of the compressor.
  bool Write(std::string_view bytes) override;
  // Before anything was written: sends the status (200 unless one was sent)
  // and the body's compressed stream, made once for every reply that shares
  // the body, and ends the stream (Close then does nothing; later writes
  // return false). After a write: Write(*body->bytes()).
  bool WriteBody(std::shared_ptr<const SharedBody> body) override;
  // Handed to the wrapped writer: a taken connection sends no body.
  bool TakeConnection(std::function<void(int fd)> take) override {
    return ResponseWriter.TakeConnection(std::move(take));
  }
  // Ends the stream (what is pending, the final block and the trailer) and
  // hands it to the wrapped writer in one write. Safe when nothing was
  // written; later calls do nothing. Returns false on a failed write.
  bool Close();

  parley::ResponseWriter& ResponseWriter;

 private:
  bool start();

  GzipStream Writer;
  bool started_ = false;
  bool closed_ = false;
  bool failed_ = false;
};

// Wraps `next`: when the first Accept-Encoding field contains "gzip" (a
// case-sensitive substring test; quality values are not read), sets
// Content-Encoding "gzip", calls `next` with a gzipResponseWriter and closes
// the compressor after it returns. Otherwise calls `next` unchanged.
Handler GzipMiddleware(Handler next);

}  // namespace parley

#endif  // PARLEY_HTTP_GZIP_H_
