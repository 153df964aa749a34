// The handlers of the page files: the chat page, its script and its style
// sheet. Every request sees the file as it is on disk at that moment; the
// compressed stream of a file is made once while the file is unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "chat/server.h"
#include "http/reply.h"
#include "util/output.h"

namespace parley {

namespace {

// Why the file at `path` gave no whole content.
std::string unreadableReason(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SystemErrorText(errno);
  struct stat st;
  std::string reason = "read failed";
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    reason = SystemErrorText(EISDIR);
  }
  close(fd);
  return reason;
}

}  // namespace

void Server::reportUnreadablePage(const std::string& path) {
  if (!unreadable_pages_.First(path)) return;
  PrintLine(Level::kError, "Page file cannot be read, served empty: " + path +
                               ": " + unreadableReason(path));
}

void Server::servePageFile(ResponseWriter& w, const char* content_type,
                           const std::string& path) {
  w.Header().Set("Content-Type", content_type);
  FileCache::Bytes file = page_files_.Read(path);
  if (!file.whole) reportUnreadablePage(path);
  w.WriteBody(page_bodies_.For(path, file.bytes));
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
