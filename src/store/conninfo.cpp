#include "store/conninfo.h"

#include <cstddef>

namespace parley {

namespace {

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

// The URI form: scheme "://" [user [":" password] "@"] hosts [ "/" dbname ]
// [ "?" key "=" value { "&" key "=" value } ]. As libpq reads it, the user
// information ends at the first "@" before any "/".
std::string maskedUri(std::string_view uri, std::size_t authority) {
  std::string out(uri.substr(0, authority));
  std::size_t end = authority;
  while (end < uri.size() && uri[end] != '@' && uri[end] != '/') ++end;
  std::size_t rest = authority;
  if (end < uri.size() && uri[end] == '@') {
    const std::string_view userinfo = uri.substr(authority, end - authority);
    const std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
      out += userinfo;
    } else {
      out += userinfo.substr(0, colon + 1);
      out += kMaskedPassword;
    }
    out += '@';
    rest = end + 1;
  }
  const std::size_t query = uri.find('?', rest);
  out += uri.substr(rest, query == std::string_view::npos ? std::string_view::npos
                                                          : query + 1 - rest);
  if (query == std::string_view::npos) return out;
  std::size_t start = query + 1;
  while (start <= uri.size()) {
    std::size_t amp = uri.find('&', start);
    if (amp == std::string_view::npos) amp = uri.size();
    const std::string_view param = uri.substr(start, amp - start);
    const std::size_t equals = param.find('=');
    if (equals != std::string_view::npos &&
        percentDecoded(param.substr(0, equals)) == "password") {
      out += param.substr(0, equals + 1);
      out += kMaskedPassword;
    } else {
      out += param;
    }
    if (amp == uri.size()) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

// The key=value form, read as libpq reads it: keywords and values separated
// by blanks, "=" with optional blanks around it, a value either in single
// quotes (a backslash escapes the next character) or up to the next blank
// (a backslash escapes the next character too).
std::string maskedKeywords(std::string_view text) {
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
    if (i < text.size() && text[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          i += 2;
        } else if (text[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          ++i;
        }
      }
      if (!closed) {
        maskRest();
        break;
      }
    } else {
      while (i < text.size() && !isBlank(text[i])) {
        i += (text[i] == '\\' && i + 1 < text.size()) ? 2 : 1;
      }
    }
    if (key == "password") {
      out += kMaskedPassword;
    } else {
      out += text.substr(value_start, i - value_start);
    }
  }
  return out;
}

}  // namespace

std::string MaskedConninfo(std::string_view conninfo) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (conninfo.substr(0, scheme.size()) == scheme) {
      return maskedUri(conninfo, scheme.size());
    }
  }
  return maskedKeywords(conninfo);
}

}  // namespace parley
