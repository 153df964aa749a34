#include "testutil/fake_http.h"

#include <utility>

#include "http/request_target.h"

namespace parley::test {

FakeRequest::FakeRequest(std::string method, std::string target,
                         std::string body_text, std::string remote_addr)
    : body(std::move(body_text)) {
  req.method = std::move(method);
  req.target = std::move(target);
  std::string_view t = req.target;
  std::size_t q = t.find('?');
  req.raw_path = std::string(t.substr(0, q));
  req.path = req.raw_path;
  req.has_query = q != std::string_view::npos;
  if (req.has_query) req.query = std::string(t.substr(q + 1));
  req.remote_addr = std::move(remote_addr);
  req.body = &body;
}

ServerHarness::ServerHarness(std::int64_t name_max_length) {
  WriteFile(dir_.File("index.html"), "<!doctype html><title>chat</title>\n");
  WriteFile(dir_.File("root.js"), "console.log('chat');\n");
  WriteFile(dir_.File("root.css"), "body { margin: 0; }\n");
  WriteFile(dir_.File("messages.html"), "<main>{{body}}</main>\n");
  Config config;
  config.Paths.DatabasePath = dir_.File("chat.db");
  config.Paths.IndexHtmlPath = dir_.File("index.html");
  config.Paths.IndexJsPath = dir_.File("root.js");
  config.Paths.IndexCssPath = dir_.File("root.css");
  config.Paths.MessagesHtmlPath = dir_.File("messages.html");
  config.Options.NameMaxLength = name_max_length;
  server_ = NewServer(std::move(config));
  server_->Database->DbCreateTableMessages();
  server_->Database->DbCreateTableUsers();
  routes_ = server_->Routes();
}

ServerHarness::~ServerHarness() { server_->Stop(); }

FakeResponseWriter ServerHarness::Serve(
    std::string method, std::string target, std::string body, std::string peer,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  FakeRequest r(std::move(method), std::move(target), std::move(body),
                std::move(peer));
  for (const auto& [name, value] : headers) r.req.header.Add(name, value);
  SplitTarget(&r.req);
  FakeResponseWriter w;
  routes_(w, r.req);
  return w;
}

}  // namespace parley::test
