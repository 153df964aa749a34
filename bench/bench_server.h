// Helpers of the in-process benchmarks: a Server on page files and a
// database in a temporary directory, served through its route table with a
// reply writer that keeps only what a client would receive.
#ifndef PARLEY_BENCH_BENCH_SERVER_H_
#define PARLEY_BENCH_BENCH_SERVER_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/response_writer.h"
#include "http/router.h"
#include "http/server.h"

namespace parley::bench {

// Collects the reply as the listener would: status and body bytes.
class CollectingWriter : public ResponseWriter {
 public:
  HeaderFields& Header() override { return header; }
  void WriteHeader(int code) override {
    if (!wrote_header) status = code;
    wrote_header = true;
  }
  bool Write(std::string_view bytes) override {
    if (!wrote_header) WriteHeader(200);
    body.append(bytes);
    return true;
  }

  int status = 200;
  bool wrote_header = false;
  HeaderFields header;
  std::string body;
};

// A server in a fresh temporary directory, removed on destruction.
class BenchServer {
 public:
  // `script` is the content of root.js.
  explicit BenchServer(std::string_view script) {
    char tmpl[] = "/tmp/parley-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    write("index.html", "<!doctype html><title>chat</title>\n");
    write("root.js", script);
    write("root.css", "body { margin: 0; }\n");
    write("messages.html", "<main>{{body}}</main>\n");
    Config config;
    config.Paths.DatabasePath = file("chat.db");
    config.Paths.IndexHtmlPath = file("index.html");
    config.Paths.IndexJsPath = file("root.js");
    config.Paths.IndexCssPath = file("root.css");
    config.Paths.MessagesHtmlPath = file("messages.html");
    config.Options.NameMaxLength = 32;
    server_ = NewServer(std::move(config));
    server_->Database->DbCreateTableMessages();
    server_->Database->DbCreateTableUsers();
    routes_ = server_->Routes();
  }
  ~BenchServer() {
    server_->Stop();
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  std::string file(std::string_view name) const {
    return dir_ + "/" + std::string(name);
  }
  Server& server() { return *server_; }

  // One request through the compression wrapper and the route table.
  void Serve(CollectingWriter* w, const char* method, const char* target,
             bool gzip, std::string_view peer = "127.0.0.2:40000") {
    StringBodyReader body("");
    Request r;
    r.method = method;
    r.target = target;
    r.remote_addr = std::string(peer);
    r.body = &body;
    if (gzip) r.header.Add("Accept-Encoding", "gzip, deflate, br");
    SplitTarget(&r);
    routes_(*w, r);
  }

 private:
  void write(std::string_view name, std::string_view content) {
    std::FILE* f = std::fopen(file(name).c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

  std::string dir_;
  std::unique_ptr<Server> server_;
  Handler routes_;
};

}  // namespace parley::bench

#endif  // PARLEY_BENCH_BENCH_SERVER_H_
