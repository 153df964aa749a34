#include "http/gzip.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace parley {

namespace {

constexpr int kLevel = 6;
constexpr std::size_t kChunk = 16 * 1024;
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

// The stream of an empty body: the header, DEFLATE's empty final block and
// a trailer of zeros. A body that is never written needs no compressor.
const std::shared_ptr<const std::string>& emptyStream() {
  static const auto* const stream = new std::shared_ptr<const std::string>(
      std::make_shared<const std::string>(
          "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x03\x00"
          "\x00\x00\x00\x00\x00\x00\x00\x00",
          20));
  return *stream;
}

}  // namespace

GzipStream::~GzipStream() {
  if (initialized_) deflateEnd(&z_);
}

bool GzipStream::Start() {
  if (started_) return !failed_;
  started_ = true;
  // Raw DEFLATE: the gzip header and trailer are written here, so that
  // every field of the header is fixed.
  if (deflateInit2(&z_, kLevel, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    failed_ = true;
    return false;
  }
  initialized_ = true;
  crc_ = crc32(0L, Z_NULL, 0);
  stream_.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  return true;
}

bool GzipStream::StartFrom(const GzipBlocks& base, std::size_t blocks) {
  if (!Start()) return false;
  blocks = std::min(blocks, base.ends.size());
  if (blocks == 0) return true;
  const GzipBlockEnd& end = base.ends[blocks - 1];
  stream_.assign(base.stream, 0, end.stream_end);
  ends_.assign(base.ends.begin(), base.ends.begin() + blocks);
  crc_ = end.crc;
  size_ = end.input_end;
  return true;
}

bool GzipStream::endBlock() {
  if (!deflateInto({}, Z_FULL_FLUSH)) return false;
  ends_.push_back({stream_.size(), crc_, size_});
  in_block_ = 0;
  if (deflateReset(&z_) != Z_OK) {
    failed_ = true;
    return false;
  }
  return true;
}

bool GzipStream::deflateInto(std::string_view in, int flush) {
  unsigned char out[kChunk];
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  do {
    z_.next_out = out;
    z_.avail_out = sizeof out;
    int rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) {
      failed_ = true;
      return false;
    }
    stream_.append(reinterpret_cast<const char*>(out),
                   sizeof out - z_.avail_out);
  } while (z_.avail_out == 0 || z_.avail_in > 0);
  return true;
}

bool GzipStream::Write(std::string_view bytes) {
  if (finished_ || !Start()) return false;
  // Room for the most the input can become, so that the stream is never
  // copied to grow; only the bytes written take memory.
  if (!bytes.empty()) {
    stream_.reserve(stream_.size() + deflateBound(&z_, bytes.size()) +
                    (bytes.size() / kBlock + 1) * 8 + 8);
  }
  while (!bytes.empty()) {
    if (in_block_ == kBlock && !endBlock()) return false;
    const std::string_view piece = bytes.substr(0, kBlock - in_block_);
    bytes.remove_prefix(piece.size());
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(piece.data()),
                 static_cast<uInt>(piece.size()));
    size_ += piece.size();
    in_block_ += piece.size();
    if (!deflateInto(piece, Z_NO_FLUSH)) return false;
  }
  return true;
}

bool GzipStream::Finish() {
  if (finished_) return !failed_;
  finished_ = true;
  if (!Start()) return false;
  if (!deflateInto({}, Z_FINISH)) return false;
  for (int i = 0; i < 8; ++i) {
    const uLong field = i < 4 ? crc_ : static_cast<uLong>(size_ & 0xffffffffu);
    stream_.push_back(static_cast<char>((field >> (8 * (i % 4))) & 0xff));
  }
  return true;
}

std::shared_ptr<const std::string> GzipBody(std::string_view body) {
  if (body.empty()) return emptyStream();
  std::shared_ptr<const GzipBlocks> blocks = GzipBodyBlocks(body, nullptr, 0);
  if (!blocks) return nullptr;
  return std::shared_ptr<const std::string>(blocks, &blocks->stream);
}

std::shared_ptr<const GzipBlocks> GzipBodyBlocks(std::string_view body,
                                                 const GzipBlocks* base,
                                                 std::size_t same) {
  if (body.empty()) {
    auto blocks = std::make_shared<GzipBlocks>();
    blocks->stream = *emptyStream();
    return blocks;
  }
  // The whole blocks within the bytes shared with base, up to its last
  // one that more input followed.
  const std::size_t reused =
      base != nullptr ? std::min(std::min(same, body.size()) / GzipStream::kBlock,
                                 base->ends.size())
                      : 0;
  GzipStream stream;
  if (!(reused > 0 ? stream.StartFrom(*base, reused) : stream.Start()) ||
      !stream.Write(body.substr(reused * GzipStream::kBlock)) ||
      !stream.Finish()) {
    return nullptr;
  }
  auto blocks = std::make_shared<GzipBlocks>();
  blocks->stream = stream.Take();
  blocks->ends = stream.TakeEnds();
  return blocks;
}

gzipResponseWriter::gzipResponseWriter(parley::ResponseWriter& inner)
    : ResponseWriter(inner) {}

bool gzipResponseWriter::start() {
  if (started_) return !failed_;
  started_ = true;
  if (!Writer.Start()) {
    failed_ = true;
    return false;
  }
  // The stream's first bytes would have sent the status: it goes now, with
  // the fields as they are.
  ResponseWriter.WriteHeader(200);
  return true;
}

bool gzipResponseWriter::Write(std::string_view bytes) {
  if (closed_ || !start()) return false;
  if (!Writer.Write(bytes)) {
    failed_ = true;
    return false;
  }
  return true;
}

bool gzipResponseWriter::WriteBody(std::shared_ptr<const SharedBody> body) {
  if (started_ || closed_) return Write(*body->bytes());
  std::shared_ptr<const std::string> stream = body->Compressed();
  if (!stream) return Write(*body->bytes());
  started_ = true;
  closed_ = true;
  ResponseWriter.WriteHeader(200);
  if (!ResponseWriter.WriteShared(std::move(stream))) failed_ = true;
  return !failed_;
}

bool gzipResponseWriter::Close() {
  if (closed_) return !failed_;
  closed_ = true;
  if (!started_) {
    // Nothing was written: the stream of an empty body, as a compressor
    // would make it.
    started_ = true;
    ResponseWriter.WriteHeader(200);
    if (!ResponseWriter.WriteShared(emptyStream())) failed_ = true;
    return !failed_;
  }
  if (failed_ || !Writer.Finish()) {
    failed_ = true;
    return false;
  }
  if (!ResponseWriter.WriteShared(
          std::make_shared<const std::string>(Writer.Take()))) {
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
