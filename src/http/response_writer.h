// The handler interface: ResponseWriter (header fields, status, body writes)
// and Request (what the HTTP layer read of one request). Handler is the shape
// of every route handler and of the compression wrapper.
#ifndef PARLEY_HTTP_RESPONSE_WRITER_H_
#define PARLEY_HTTP_RESPONSE_WRITER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parley {

// An ordered list of header fields. Names compare without regard to ASCII
// letter case; a name may occur on several lines.
class HeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every line of that name by one line.
  void Set(std::string_view name, std::string_view value);
  // Appends a line, keeping earlier lines of the same name.
  void Add(std::string_view name, std::string_view value);
  // Removes every line of that name.
  void Del(std::string_view name);
  // The value of the first line of that name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The values of every line of that name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// True when a and b are equal under ASCII case folding.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// `v` without its leading and trailing blanks and tabs.
std::string_view TrimBlanks(std::string_view v);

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
};

// The body of one request, read as a stream.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf. Returns the count read; 0 means the body
  // has ended (or could not be read further).
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
};

// A BodyReader over bytes held in memory.
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  std::size_t Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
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
  BodyReader* body = nullptr;  // borrowed for the request; never null
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace parley

#endif  // PARLEY_HTTP_RESPONSE_WRITER_H_
