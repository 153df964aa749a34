// The fake HTTP pieces of handler tests: a reply writer that captures what
// a handler sends, a request with its body in memory, and a Server served
// in-process through its route table (no socket).
#ifndef PARLEY_TESTS_TESTUTIL_FAKE_HTTP_H_
#define PARLEY_TESTS_TESTUTIL_FAKE_HTTP_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/server.h"
#include "http/response_writer.h"
#include "testutil/temp_dir.h"
#include "util/byte_source.h"

namespace parley::test {

class PgSide;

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

// The store a harness's server runs on: a SQLite file in its directory,
// or a fresh database on the test run's PostgreSQL server.
enum class StoreKind { kSqlite, kPostgres };

// "SQLite" or "Postgres", the names of test instantiations.
std::string StoreKindName(StoreKind kind);

// Why a harness cannot run on `kind` here (PostgreSQL not installed or not
// started); nullopt when it can. Prints the line that makes ctest count the
// test as skipped when it cannot.
std::optional<std::string> StoreUnavailable(StoreKind kind);

// A Server on a fresh store and page files in a temporary directory,
// served in-process through its route table (no socket).
// REQUIRES: !StoreUnavailable(store).
class ServerHarness {
 public:
  explicit ServerHarness(std::int64_t name_max_length = 20,
                         StoreKind store = StoreKind::kSqlite);
  // Another server, with page files of its own, on the store of `other`
  // (its SQLite file, or its PostgreSQL database), as a second machine
  // would run it.
  static std::unique_ptr<ServerHarness> Beside(const ServerHarness& other);
  ~ServerHarness();
  // One request through the compression wrapper and the route table.
  FakeResponseWriter Serve(
      std::string method, std::string target, std::string body = "",
      std::string peer = "127.0.0.1:40000",
      const std::vector<std::pair<std::string, std::string>>& headers = {});
  Server& server() { return *server_; }
  const TempDir& dir() const { return dir_; }
  StoreKind store() const { return store_; }

  // What the tests do to the store from the side, on a connection of their
  // own. The SQL is the same for both stores where it can be (texts are
  // bytea in PostgreSQL: compare them with plain literals).
  //
  // The rows of `sql`, one "a|b" line each (texts as their bytes, NULL as
  // NULL), or the store's failure text.
  std::string Query(const std::string& sql);
  // Stores a message with a chosen UTC creation time ("YYYY-MM-DD
  // HH:MM:SS"), as no endpoint can.
  void StoreMessageAt(const std::string& ip, const std::string& content,
                      const std::string& created_at);
  // From now on every insert into and update of `table` fails with the
  // store's text for "writes refused", as on a store whose writes fail.
  void RefuseWritesTo(const std::string& table);

 private:
  // `beside`: the harness whose store this one shares, or null for a fresh
  // store.
  ServerHarness(std::int64_t name_max_length, StoreKind store,
                const ServerHarness* beside);

  const StoreKind store_;
  TempDir dir_;
  std::string url_;  // the PostgreSQL database's connection string
  std::unique_ptr<PgSide> side_;  // made at its first use
  std::unique_ptr<Server> server_;
  Handler routes_;
};

}  // namespace parley::test

#endif  // PARLEY_TESTS_TESTUTIL_FAKE_HTTP_H_
