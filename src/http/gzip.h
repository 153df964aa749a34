// GzipMiddleware: gzip compression of reply bodies for clients whose
// Accept-Encoding mentions gzip.
#ifndef PARLEY_HTTP_GZIP_H_
#define PARLEY_HTTP_GZIP_H_

#include <zlib.h>

#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace parley {

// A reply writer that passes header fields and status straight to the
// wrapped writer and sends only the body through a gzip compressor (DEFLATE
// level 6; header 1f 8b 08 00 00000000 00 ff). The compressed stream is
// kept here and handed to the wrapped writer whole, by pointer, at Close,
// so that a large body is never copied to grow the reply. Made for one
// request and owned by the wrapper's handler; borrows the wrapped writer.
// Not thread-safe.
class gzipResponseWriter : public parley::ResponseWriter {
 public:
  explicit gzipResponseWriter(parley::ResponseWriter& inner);
  ~gzipResponseWriter() override;
  gzipResponseWriter(const gzipResponseWriter&) = delete;
  gzipResponseWriter& operator=(const gzipResponseWriter&) = delete;

  HeaderFields& Header() override { return ResponseWriter.Header(); }
  void WriteHeader(int status) override { ResponseWriter.WriteHeader(status); }
  // Compresses the bytes; the first call, even of no bytes, starts the
  // stream with the gzip header and sends the status (200 unless one was
  // sent). Returns false after Close or a failure of the compressor.
  bool Write(std::string_view bytes) override;
  // Ends the stream (what is pending, the final block and the trailer) and
  // hands it to the wrapped writer in one write. Safe when nothing was
  // written; later calls do nothing. Returns false on a failed write.
  bool Close();

  parley::ResponseWriter& ResponseWriter;

 private:
  bool start();
  bool deflateInto(std::string_view in, int flush);

  z_stream Writer{};
  std::string stream_;  // the compressed stream so far, header first
  bool started_ = false;
  bool closed_ = false;
  bool failed_ = false;
  bool initialized_ = false;
  uLong crc_ = 0;
  uLong size_ = 0;
};

// Wraps `next`: when the first Accept-Encoding field contains "gzip" (a
// case-sensitive substring test; quality values are not read), sets
// Content-Encoding "gzip", calls `next` with a gzipResponseWriter and closes
// the compressor after it returns. Otherwise calls `next` unchanged.
Handler GzipMiddleware(Handler next);

}  // namespace parley

#endif  // PARLEY_HTTP_GZIP_H_
