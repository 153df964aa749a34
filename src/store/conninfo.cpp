#include "store/conninfo.h"

#include <cstddef>

namespace parley {

namespace {

// How deep dbname values inside dbname values are masked; a value nested
// deeper is hidden whole.
constexpr int kMaxDepth = 4;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isSecretKey(std::string_view key) {
  return equalsIgnoringCase(key, "password") ||
         equalsIgnoringCase(key, "sslpassword");
}

bool isDbnameKey(std::string_view key) {
  return equalsIgnoringCase(key, "dbname");
}

// The length of the URI scheme `text` begins with, 0 for none.
std::size_t uriScheme(std::string_view text) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (text.size() >= scheme.size() &&
        equalsIgnoringCase(text.substr(0, scheme.size()), scheme)) {
      return scheme.size();
    }
  }
  return 0;
}

// Whether a dbname value is a connection string of its own, which libpq
// would read in place of the name.
bool isNested(std::string_view value) {
  return uriScheme(value) != 0 || value.find('=') != std::string_view::npos;
}

// `text` with its %XX escapes decoded (a malformed one kept as it is).
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string masked(std::string_view conninfo, int depth);

// A dbname value as printed: masked inside when nested, else as written.
std::string maskedDbname(std::string_view written, const std::string& value,
                         int depth) {
  if (!isNested(value)) return std::string(written);
  return masked(value, depth + 1);
}

// The URI form: scheme "://" [user [":" password] "@"] hosts [ "/" dbname ]
// [ "?" key "=" value { "&" key "=" value } ].
std::string maskedUri(std::string_view uri, std::size_t authority, int depth) {
  std::string out(uri.substr(0, authority));
  std::size_t rest = authority;
  const std::size_t last_at = uri.rfind('@');
  if (last_at != std::string_view::npos && last_at >= authority &&
      uri.substr(authority, last_at - authority).find(':') !=
          std::string_view::npos) {
    out += kMaskedPassword;
    out += '@';
    rest = last_at + 1;
  } else {
    // A user name alone, which ends (as libpq reads it) at the first "@"
    // before any "/".
    std::size_t end = authority;
    while (end < uri.size() && uri[end] != '@' && uri[end] != '/') ++end;
    if (end < uri.size() && uri[end] == '@') {
      out += uri.substr(authority, end + 1 - authority);
      rest = end + 1;
    }
  }
  const std::size_t query = uri.find('?', rest);
  const std::string_view location = uri.substr(
      rest, query == std::string_view::npos ? std::string_view::npos
                                            : query - rest);
  const std::size_t slash = location.find('/');
  if (slash == std::string_view::npos) {
    out += location;
  } else {
    out += location.substr(0, slash + 1);
    const std::string_view path = location.substr(slash + 1);
    out += maskedDbname(path, percentDecoded(path), depth);
  }
  if (query == std::string_view::npos) return out;
  out += '?';
  std::size_t start = query + 1;
  while (start <= uri.size()) {
    std::size_t amp = uri.find('&', start);
    if (amp == std::string_view::npos) amp = uri.size();
    const std::string_view param = uri.substr(start, amp - start);
    const std::size_t equals = param.find('=');
    if (equals == std::string_view::npos) {
      out += param;
    } else {
      const std::string key = percentDecoded(param.substr(0, equals));
      const std::string_view value = param.substr(equals + 1);
      out += param.substr(0, equals + 1);
      if (isSecretKey(key)) {
        out += kMaskedPassword;
      } else if (isDbnameKey(key)) {
        out += maskedDbname(value, percentDecoded(value), depth);
      } else {
        out += value;
      }
    }
    if (amp == uri.size()) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

// `value` between single quotes, with its quotes and backslashes escaped.
std::string quoted(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The key=value form, read as libpq reads it: keywords and values separated
// by blanks, "=" with optional blanks around it, a value either in single
// quotes (a backslash escapes the next character) or up to the next blank
// (a backslash escapes the next character too).
std::string maskedKeywords(std::string_view text, int depth) {
  std::string out;
  std::size_t i = 0;
  const auto maskRest = [&] {
    out += kMaskedPassword;
    i = text.size();
  };
  while (i < text.size()) {
    if (isBlank(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t key_start = i;
    const std::size_t key_out = out.size();
    while (i < text.size() && text[i] != '=' && !isBlank(text[i])) ++i;
    const std::string_view key = text.substr(key_start, i - key_start);
    out += key;
    while (i < text.size() && isBlank(text[i])) out.push_back(text[i++]);
    if (i == text.size() || text[i] != '=') {
      // A word without "=" may itself be the secret.
      out.resize(key_out);
      maskRest();
      break;
    }
    out.push_back(text[i++]);
    while (i < text.size() && isBlank(text[i])) out.push_back(text[i++]);
    const std::size_t value_start = i;
    std::string value;  // unescaped
    bool was_quoted = false;
    if (i < text.size() && text[i] == '\'') {
      was_quoted = true;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          value.push_back(text[i + 1]);
          i += 2;
        } else if (text[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value.push_back(text[i++]);
        }
      }
      if (!closed) {
        maskRest();
        break;
      }
    } else {
      while (i < text.size() && !isBlank(text[i])) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i++]);
      }
    }
    const std::string_view written = text.substr(value_start, i - value_start);
    if (isSecretKey(key)) {
      out += kMaskedPassword;
    } else if (isDbnameKey(key) && isNested(value)) {
      const std::string inner = masked(value, depth + 1);
      out += was_quoted || inner.find_first_of(" \t\n\r\f\v'\\") !=
                               std::string::npos
                 ? quoted(inner)
                 : inner;
    } else {
      out += written;
    }
  }
  return out;
}

std::string masked(std::string_view conninfo, int depth) {
  if (depth > kMaxDepth) return std::string(kMaskedPassword);
  const std::size_t scheme = uriScheme(conninfo);
  if (scheme != 0) return maskedUri(conninfo, scheme, depth);
  return maskedKeywords(conninfo, depth);
}

}  // namespace

std::string MaskedConninfo(std::string_view conninfo) {
  return masked(conninfo, 0);
}

}  // namespace parley
