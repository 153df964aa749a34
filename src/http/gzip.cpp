#include "http/gzip.h"

#include <memory>
#include <string>
#include <utility>

namespace parley {

namespace {

constexpr int kLevel = 6;
constexpr std::size_t kChunk = 16 * 1024;
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

}  // namespace

gzipResponseWriter::gzipResponseWriter(parley::ResponseWriter& inner)
    : ResponseWriter(inner) {}

gzipResponseWriter::~gzipResponseWriter() {
  if (initialized_) deflateEnd(&Writer);
}

bool gzipResponseWriter::start() {
  if (started_) return !failed_;
  started_ = true;
  // Raw DEFLATE: the gzip header and trailer are written here, so that
  // every field of the header is fixed.
  if (deflateInit2(&Writer, kLevel, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    failed_ = true;
    return false;
  }
  initialized_ = true;
  crc_ = crc32(0L, Z_NULL, 0);
  // The stream's first bytes would have sent the status: it goes now, with
  // the fields as they are.
  ResponseWriter.WriteHeader(200);
  stream_.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  return true;
}

bool gzipResponseWriter::deflateInto(std::string_view in, int flush) {
  unsigned char out[kChunk];
  Writer.next_in =
      reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  Writer.avail_in = static_cast<uInt>(in.size());
  // Room for the most the input can become, so that the stream is never
  // copied to grow; only the bytes written take memory.
  stream_.reserve(stream_.size() + deflateBound(&Writer, Writer.avail_in) +
                  sizeof kHeader + 8);
  do {
    Writer.next_out = out;
    Writer.avail_out = sizeof out;
    int rc = deflate(&Writer, flush);
    if (rc == Z_STREAM_ERROR) {
      failed_ = true;
      return false;
    }
    stream_.append(reinterpret_cast<const char*>(out),
                   sizeof out - Writer.avail_out);
  } while (Writer.avail_out == 0 || Writer.avail_in > 0);
  return true;
}

bool gzipResponseWriter::Write(std::string_view bytes) {
  if (closed_ || !start()) return false;
  // zlib counts input in 32-bit units: feed large bodies in pieces.
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, 1u << 30);
    bytes.remove_prefix(piece.size());
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(piece.data()),
                 static_cast<uInt>(piece.size()));
    size_ += piece.size();
    if (!deflateInto(piece, Z_NO_FLUSH)) return false;
  }
  return true;
}

bool gzipResponseWriter::Close() {
  if (closed_) return !failed_;
  if (!start()) {
    closed_ = true;
    return false;
  }
  closed_ = true;
  if (!deflateInto({}, Z_FINISH)) return false;
  for (int i = 0; i < 8; ++i) {
    const uLong field = i < 4 ? crc_ : size_;
    stream_.push_back(static_cast<char>((field >> (8 * (i % 4))) & 0xff));
  }
  if (!ResponseWriter.WriteShared(
          std::make_shared<const std::string>(std::move(stream_)))) {
    failed_ = true;
  }
  return !failed_;
}

Handler GzipMiddleware(Handler next) {
  return [next = std::move(next)](parley::ResponseWriter& w, Request& r) {
    std::string_view accept = r.header.Get("Accept-Encoding");
    if (accept.find("gzip") == std::string_view::npos) {
      next(w, r);
      return;
    }
    w.Header().Set("Content-Encoding", "gzip");
    gzipResponseWriter gz(w);
    next(gz, r);
    gz.Close();  // a client that went away is not reported
  };
}

}  // namespace parley
