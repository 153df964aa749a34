#include "http/html_escape.h"

namespace parley {

namespace {

// For each byte, how many bytes its entity adds (0 for a byte copied as it
// stands), and the entity.
struct EntityTable {
  unsigned char extra[256] = {};
  const char* text[256] = {};
  constexpr EntityTable() {
    const struct {
      unsigned char c;
      const char* entity;
      unsigned char n;
    } kList[] = {{'&', "&amp;", 5},
                 {'<', "&lt;", 4},
                 {'>', "&gt;", 4},
                 {'"', "&#34;", 5},
                 {'\'', "&#39;", 5}};
    for (const auto& e : kList) {
      extra[e.c] = e.n - 1;
      text[e.c] = e.entity;
    }
  }
};
constexpr EntityTable kEntities;

}  // namespace

std::size_t HtmlEscapedSize(std::string_view s) {
  std::size_t size = s.size();
  for (unsigned char c : s) size += kEntities.extra[c];
  return size;
}

void AppendHtmlEscaped(std::string* out, std::string_view s) {
  const auto* data = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out->reserve(out->size() + n);
  std::size_t run = 0;  // start of the pending run of unescaped bytes
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char extra = kEntities.extra[data[i]];
    if (extra == 0) continue;
    out->append(s.data() + run, i - run);
    out->append(kEntities.text[data[i]], extra + 1);
    run = i + 1;
  }
  out->append(s.data() + run, n - run);
}

}  // namespace parley
