// The handlers of the page files: the chat page, its script and its style
// sheet. Every request sees the file as it is on disk at that moment; the
// compressed stream of a file is made once while the file is unchanged.
#include <string>

#include "chat/server.h"
#include "http/reply.h"

namespace parley {

void Server::servePageFile(ResponseWriter& w, const char* content_type,
                           const std::string& path) {
  w.Header().Set("Content-Type", content_type);
  if (!caching_) {
    w.WriteShared(page_files_.Read(path).bytes);
    return;
  }
  w.WriteBody(page_bodies_.For(path, page_files_.Read(path).bytes));
}

void Server::handleRoot(ResponseWriter& w, Request& r) {
  if (r.path != "/") {
    writePlainErrorReply(w, 404, "404 page not found");
    return;
  }
  servePageFile(w, "text/html", Config.Paths.IndexHtmlPath);
}

void Server::handleJs(ResponseWriter& w, Request&) {
  servePageFile(w, "application/javascript", Config.Paths.IndexJsPath);
}

void Server::handleCss(ResponseWriter& w, Request&) {
  servePageFile(w, "text/css", Config.Paths.IndexCssPath);
}

}  // namespace parley
