/*
 * Turns the text of a configuration file into a Config and makes its file paths absolute.
 * DecodeConfig parses the whole text first, then a ConfigDecoder walks the resulting value tree
 * and writes recognised members straight into the result, so whatever the text leaves out keeps
 * its default. Type errors do not stop the walk; the decoder remembers the first for its caller to
 * collect afterwards. LoadConfig adds the effects on the process: it reads the file, prints the
 * resolved paths and exits when decoding reported an error.
 */
#include "config.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "json/member_name.h"
#include "json/value.h"
#include "util/clean_path.h"
#include "util/file.h"
#include "util/output.h"

namespace parley {

namespace {

using json::Kind;
using json::Value;

// Applies the members of one decoded configuration to a Config, keeping the
// first type error and going on with the remaining members.
class ConfigDecoder {
 public:
  // Keeps only the pointer, so the Config must outlive the decoder. Values written before or after
  // a type error stay in it.
  explicit ConfigDecoder(Config* config) : config_(config) {}

  // A null document counts as an empty one and changes nothing. Names that match no branch, here
  // or inside a section, are skipped without an error.
  void Top(const Value& v) {
    if (v.kind == Kind::kNull) return;
    if (v.kind != Kind::kObject) return typeError(v, "", "object");
    for (const auto& [name, value] : v.members) {
      if (json::NameMatches(name, "server")) {
        section(value, "server", [&](std::string_view key, const Value& m) {
          auto& s = config_->Server;
          if (json::NameMatches(key, "ipAddress")) {
            text(m, "server.ipAddress", &s.IpAddress);
          } else if (json::NameMatches(key, "port")) {
            integer(m, "server.port", &s.Port);
          } else if (json::NameMatches(key, "trustedProxies")) {
            textList(m, "server.trustedProxies", &s.TrustedProxies);
          } else if (json::NameMatches(key, "maxConnectionsPerAddress")) {
            integer(m, "server.maxConnectionsPerAddress",
                    &s.MaxConnectionsPerAddress);
          } else if (json::NameMatches(key, "headTimeoutSeconds")) {
            integer(m, "server.headTimeoutSeconds", &s.HeadTimeoutSeconds);
          } else if (json::NameMatches(key, "shutdownGraceSeconds")) {
            integer(m, "server.shutdownGraceSeconds", &s.ShutdownGraceSeconds);
          } else if (json::NameMatches(key, "metricsAddress")) {
            text(m, "server.metricsAddress", &s.MetricsAddress);
          }
        });
      } else if (json::NameMatches(name, "paths")) {
        section(value, "paths", [&](std::string_view key, const Value& m) {
          auto& p = config_->Paths;
          if (json::NameMatches(key, "databasePath")) {
            text(m, "paths.databasePath", &p.DatabasePath);
          } else if (json::NameMatches(key, "databaseUrl")) {
            text(m, "paths.databaseUrl", &p.DatabaseUrl);
          } else if (json::NameMatches(key, "indexJsPath")) {
            text(m, "paths.indexJsPath", &p.IndexJsPath);
          } else if (json::NameMatches(key, "indexCssPath")) {
            text(m, "paths.indexCssPath", &p.IndexCssPath);
          } else if (json::NameMatches(key, "indexHtmlPath")) {
            text(m, "paths.indexHtmlPath", &p.IndexHtmlPath);
          } else if (json::NameMatches(key, "messagesHtmlPath")) {
            text(m, "paths.messagesHtmlPath", &p.MessagesHtmlPath);
          }
        });
      } else if (json::NameMatches(name, "options")) {
        section(value, "options", [&](std::string_view key, const Value& m) {
          auto& o = config_->Options;
          if (json::NameMatches(key, "messageMaxAge")) {
            integer(m, "options.messageMaxAge", &o.MessageMaxAge);
          } else if (json::NameMatches(key, "nameMaxLength")) {
            integer(m, "options.nameMaxLength", &o.NameMaxLength);
          } else if (json::NameMatches(key, "messageMaxLength")) {
            integer(m, "options.messageMaxLength", &o.MessageMaxLength);
          } else if (json::NameMatches(key, "lockWaitMilliseconds")) {
            integer(m, "options.lockWaitMilliseconds", &o.LockWaitMilliseconds);
          }
        });
      }
    }
  }

  std::optional<std::string> error() const { return error_; }

 private:
  // Calls `apply` with the name and value of each member of a section. A null section leaves its
  // defaults alone, while any other non-object is a type error under the section's own name.
  template <typename Apply>
  void section(const Value& v, const char* name, Apply apply) {
    if (v.kind == Kind::kNull) return;
    if (v.kind != Kind::kObject) return typeError(v, name, "object");
    for (const auto& [key, value] : v.members) apply(key, value);
  }

  // Null keeps the value already there; an empty string replaces it.
  void text(const Value& v, const char* member, std::string* out) {
    if (v.kind == Kind::kNull) return;
    if (v.kind != Kind::kString) return typeError(v, member, "string");
    *out = v.text;
  }

  void integer(const Value& v, const char* member, std::int64_t* out) {
    if (v.kind == Kind::kNull) return;
    if (v.kind != Kind::kNumber) return typeError(v, member, "integer");
    std::int64_t n = 0;
    const char* first = v.text.data();
    const char* last = first + v.text.size();
    auto [end, ec] = std::from_chars(first, last, n);
    // The whole text must be one integer that fits 64 bits. "30" gives 30, but "30.0" stops at the
    // point and "3e1" at the e, and 9223372036854775808 is out of range: all three are type errors
    // and leave *out as it was.
    if (ec != std::errc() || end != last) {
      return typeError(v, member, "integer");
    }
    *out = n;
  }

  void textList(const Value& v, const char* member,
                std::vector<std::string>* out) {
    // Unlike in text and integer, null is not "keep the default" here: it empties the list.
    if (v.kind == Kind::kNull) {
      out->clear();
      return;
    }
    if (v.kind != Kind::kArray) return typeError(v, member, "array of strings");
    // One empty string per item is made first, so an item that cannot be used leaves a gap and the
    // others keep their positions. ["a", 5, "b"] gives "a", "", "b" and an error; with null in
    // place of 5 the list is the same, without the error.
    out->assign(v.items.size(), std::string());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      const Value& item = v.items[i];
      if (item.kind == Kind::kNull) continue;
      if (item.kind != Kind::kString) {
        typeError(item, member, "string");
        continue;
      }
      (*out)[i] = item.text;
    }
  }

  void typeError(const Value& found, std::string_view member,
                 const char* expected) {
    // The first error wins; later ones are dropped. For 1.5 given as the port, the message ends in
    // "1.5 into server.port: expected integer".
    if (error_) return;
    std::string found_text = json::KindName(found.kind);
    if (found.kind == Kind::kNumber) found_text += " " + found.text;
    error_ = "cannot decode " + found_text +
             (member.empty() ? std::string(" as the configuration")
                             : " into " + std::string(member)) +
             ": expected " + expected;
  }

  Config* config_;
  std::optional<std::string> error_;
};

}  // namespace

ConfigDecodeResult DecodeConfig(std::string_view content) {
  ConfigDecodeResult result;
  json::ParseResult parsed = json::ParseWhole(content);
  if (!parsed.value) {
    result.error = parsed.error;
    return result;
  }
  // The decoder writes directly into result.config, so the values decoded are returned even when
  // an error is returned with them.
  ConfigDecoder decoder(&result.config);
  decoder.Top(*parsed.value);
  result.error = decoder.error();
  return result;
}

std::string pathMaker(const std::string& path) {
  std::string result = ResolvePath(path);
  PrintLine(result);
  return result;
}

std::string ResolvePath(const std::string& path) {
  std::string result;
  // An absolute path needs no working directory, so it resolves even when getcwd would fail.
  if (!path.empty() && path.front() == '/') {
    result = CleanPath(path);
  } else {
    std::vector<char> buf(4096);
    const char* cwd = nullptr;
    // ERANGE means that the buffer is too small: it doubles, 4096 to 8192 and so on, until the
    // directory fits. Any other failure ends the loop with cwd null.
    while ((cwd = getcwd(buf.data(), buf.size())) == nullptr &&
           errno == ERANGE) {
      buf.resize(buf.size() * 2);
    }
    // With /srv/app as the working directory, "../web/a.js" is cleaned from
    // "/srv/app/../web/a.js". An empty path resolves to the working directory itself, so a path
    // left unset does not stay empty. cwd points into buf and must be used before buf goes.
    result = cwd ? CleanPath(std::string(cwd) + "/" + path) : ".";
  }
  return result;
}

Config LoadConfig(const std::string& path) {
  ConfigDecodeResult decoded = DecodeConfig(ReadWholeFile(path));
  Config config = std::move(decoded.config);
  auto& p = config.Paths;
  // These calls also print, so their order is the order of the output lines. DatabaseUrl is left
  // out because it is not a file path.
  p.IndexHtmlPath = pathMaker(p.IndexHtmlPath);
  p.IndexJsPath = pathMaker(p.IndexJsPath);
  p.IndexCssPath = pathMaker(p.IndexCssPath);
  p.MessagesHtmlPath = pathMaker(p.MessagesHtmlPath);
  p.DatabasePath = pathMaker(p.DatabasePath);
  // Tested only now, so the five path lines appear before the error message even for a rejected
  // file.
  if (decoded.error) {
    PrintLine(Level::kError, "Error parsing config file:  " + *decoded.error);
    std::exit(1);
  }
  return config;
}

}  // namespace parley
