#include "json/writer.h"

#include "json/utf8.h"

namespace parley::json {

namespace {

// The escape text of each byte below 0x80 that AppendString does not copy,
// or nullptr for bytes copied as they stand. Bytes from 0x80 up are never
// plain: they are examined as UTF-8.
struct EscapeTable {
  const char* text[128];
  bool plain[256];  // copied as it stands
  constexpr EscapeTable() : text(), plain() {
    constexpr const char* kControls[32] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005",
        "\\u0006", "\\u0007", "\\b",     "\\t",     "\\n",     "\\u000b",
        "\\f",     "\\r",     "\\u000e", "\\u000f", "\\u0010", "\\u0011",
        "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d",
        "\\u001e", "\\u001f"};
    for (int c = 0; c < 32; ++c) text[c] = kControls[c];
    text[static_cast<unsigned char>('"')] = "\\\"";
    text[static_cast<unsigned char>('\\')] = "\\\\";
    text[static_cast<unsigned char>('<')] = "\\u003c";
    text[static_cast<unsigned char>('>')] = "\\u003e";
    text[static_cast<unsigned char>('&')] = "\\u0026";
    for (int c = 0; c < 128; ++c) plain[c] = text[c] == nullptr;
  }
};
constexpr EscapeTable kEscapes;

}  // namespace

void AppendString(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  const auto* data = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    while (i < n && kEscapes.plain[data[i]]) ++i;
    if (i == n) break;
    unsigned char b = data[i];
    if (b < 0x80) {
      const char* esc = kEscapes.text[b];
      out->append(s.data() + run, i - run);
      out->append(esc);
      run = ++i;
      continue;
    }
    std::size_t len = WellFormedLength(data + i, n - i);
    if (len == 3 && b == 0xE2 && data[i + 1] == 0x80 &&
        (data[i + 2] == 0xA8 || data[i + 2] == 0xA9)) {
      out->append(s.data() + run, i - run);
      out->append(data[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      run = i += 3;
    } else if (len == 0) {
      out->append(s.data() + run, i - run);
      out->append("\\ufffd");
      run = ++i;
    } else {
      i += len;
    }
  }
  out->append(s.data() + run, n - run);
  out->push_back('"');
}

}  // namespace parley::json
