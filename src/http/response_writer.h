// The handler interface: ResponseWriter (header fields, status, body writes)
// and Request (what the HTTP layer read of one request). Handler is the shape
// of every route handler and of the compression wrapper.
#ifndef PARLEY_HTTP_RESPONSE_WRITER_H_
#define PARLEY_HTTP_RESPONSE_WRITER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/header_fields.h"
#include "http/shared_body.h"
#include "util/byte_source.h"

namespace parley {

// Where one reply goes. The HTTP layer provides one per request; the
// compression wrapper provides another over it.
// Not thread-safe: used by the one request thread.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields of the reply; changes after the status has been sent
  // have no effect.
  virtual HeaderFields& Header() = 0;
  // Sends the status with the fields set so far. Only the first call, and
  // only before the first Write, counts.
  virtual void WriteHeader(int status) = 0;
  // Appends bytes to the body, sending status 200 first if no status was
  // sent. Returns false once the client is known to be gone.
  virtual bool Write(std::string_view bytes) = 0;
  // Like Write(*bytes), for bytes that stay unchanged for as long as anyone
  // holds them: a writer may keep the pointer instead of copying the bytes.
  // REQUIRES: bytes is not null.
  virtual bool WriteShared(std::shared_ptr<const std::string> bytes) {
    return Write(*bytes);
  }
  // Sends `body` as the whole reply body, offering both its bytes and its
  // compressed stream: a writer that compresses sends the stream, made once
  // for every reply that shares the body, when nothing was written before.
  // Any other writer sends WriteShared(body->bytes()). Nothing is to be
  // written after it. REQUIRES: body is not null.
  virtual bool WriteBody(std::shared_ptr<const SharedBody> body) {
    return WriteShared(body->bytes());
  }
  // For a reply that outlives the handler (an event stream): once the
  // handler has returned, `take` is called with the connection's socket
  // descriptor instead of a reply being sent, and owns it from then on
  // (bytes the client sent after the request are dropped). Returns false,
  // keeping nothing, when this writer's connection cannot be handed over.
  virtual bool TakeConnection(std::function<void(int fd)> take) {
    (void)take;
    return false;
  }
};

// One request as the handlers see it.
struct Request {
  std::string method;       // as sent, e.g. "GET"
  std::string target;       // the request target as sent, e.g. "/p%69ng?v=3"
  std::string path;         // the target's path, percent-decoded
  std::string raw_path;     // the target's path as sent
  std::string query;        // the part after the first "?", "" when none
  bool has_query = false;   // whether the target held a "?"
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderFields header;      // request header fields, in order
  std::string remote_addr;  // the peer: "host:port", "[v6host]:port"
  // The body, read as a stream: ReadSome yields 0 once it has ended or
  // cannot be read further. Borrowed for the request; never null.
  ByteSource* body = nullptr;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace parley

#endif  // PARLEY_HTTP_RESPONSE_WRITER_H_
