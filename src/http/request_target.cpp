/*
 * Turns a request target into the parts that handlers read, and converts paths between encoded and
 * decoded form. SplitTarget cuts the target at its first "?" and passes only the path part through
 * PercentDecode. CanonicalPath expects such a decoded path, and EscapePath turns a decoded path
 * back into URL text.
 */
#include "http/request_target.h"

#include "util/ascii.h"
#include "util/clean_path.h"

namespace parley {

namespace {

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '/': case '$': case '&': case '+': case ',':
    case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the "%": "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
    // passes and gives 4 * 16 + 1 = 65, an "A".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexDigitValue(s[i + 1]);
    int lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (keptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      AppendHexByte(&out, c, HexCase::kUpper);
    }
  }
  return out;
}

std::string CanonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  // Declared outside the branch because path may become a view of it and is read until the end.
  std::string rooted;
  if (path.front() != '/') {
    rooted = "/";
    rooted += path;
    path = rooted;
  }
  std::string clean = CleanPath(path);
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

bool SplitTarget(Request* r) {
  std::string_view target = r->target;
  if (target.empty()) return false;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    std::size_t path_start = target.find_first_of("/?", scheme_end + 3);
    if (path_start == std::string_view::npos) {
      target = "/";
    } else {
      target = target.substr(path_start);
    }
  }
  std::size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  r->has_query = q != std::string_view::npos;
  r->query = r->has_query ? std::string(target.substr(q + 1)) : std::string();
  if (raw_path.empty()) raw_path = "/";
  r->raw_path = std::string(raw_path);
  // Decoding comes after the split, so an escaped question mark stays in the path: "/a%3Fb?c=1"
  // gives path "/a?b" and query "c=1".
  std::optional<std::string> decoded = PercentDecode(raw_path);
  if (!decoded) return false;
  r->path = std::move(*decoded);
  return true;
}

}  // namespace parley
