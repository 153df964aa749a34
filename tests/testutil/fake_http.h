// The fake HTTP pieces of handler tests: a reply writer that captures what
// a handler sends, a request with its body in memory, and a Server served
// in-process through its route table (no socket).
#ifndef PARLEY_TESTS_TESTUTIL_FAKE_HTTP_H_
#define PARLEY_TESTS_TESTUTIL_FAKE_HTTP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/server.h"
#include "http/response_writer.h"
#include "testutil/temp_dir.h"
#include "util/byte_source.h"

namespace parley::test {

// Captures what a handler sends.
class FakeResponseWriter : public ResponseWriter {
 public:
  HeaderFields& Header() override { return header; }
  void WriteHeader(int code) override {
    if (!wrote_header) status = code;
    wrote_header = true;
  }
  bool Write(std::string_view bytes) override {
    if (!wrote_header) WriteHeader(200);
    body.append(bytes);
    ++writes;
    return true;
  }

  int status = 200;
  bool wrote_header = false;
  int writes = 0;
  HeaderFields header;
  std::string body;
};

// A request with its body held in memory.
struct FakeRequest {
  FakeRequest(std::string method, std::string target, std::string body = "",
              std::string remote_addr = "127.0.0.1:40000");
  FakeRequest(const FakeRequest&) = delete;
  FakeRequest& operator=(const FakeRequest&) = delete;
  Request req;
  StringSource body;
};

// A Server on a fresh database and page files in a temporary directory,
// served in-process through its route table (no socket).
class ServerHarness {
 public:
  explicit ServerHarness(std::int64_t name_max_length = 20);
  ~ServerHarness();
  // One request through the compression wrapper and the route table.
  FakeResponseWriter Serve(
      std::string method, std::string target, std::string body = "",
      std::string peer = "127.0.0.1:40000",
      const std::vector<std::pair<std::string, std::string>>& headers = {});
  Server& server() { return *server_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<Server> server_;
  Handler routes_;
};

}  // namespace parley::test

#endif  // PARLEY_TESTS_TESTUTIL_FAKE_HTTP_H_
