// The event-driven JSON reader shared by the tree decoder (value.h) and the
// streaming member decoder (member_text.h): the input, the sinks that take
// text, and Reader<Events>, which reads one value without recursion.
// Internal to json/.
#ifndef PARLEY_JSON_PARSER_H_
#define PARLEY_JSON_PARSER_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/utf8.h"
#include "json/value.h"
#include "util/ascii.h"
#include "util/byte_source.h"

namespace parley::json {

inline constexpr char kEndOfInput[] = "unexpected end of JSON input";
inline constexpr std::size_t kChunkSize = 16 * 1024;
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

inline bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// The offending character as it appears in error texts: 'x', or '\xNN' for
// bytes that do not print.
std::string Quoted(unsigned char c);

// Bytes of a string literal that are copied as they stand.
struct StringPlainTable {
  bool plain[256];
  constexpr StringPlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
inline constexpr StringPlainTable kStringPlain;

// The bytes being parsed: either one block held by the caller, or chunks
// pulled from a ByteSource on demand. A chunk is requested only when the
// parser needs a byte that has not arrived yet.
class Input {
 public:
  explicit Input(std::string_view whole)
      : p_(whole.data()), end_(whole.data() + whole.size()) {}
  explicit Input(ByteSource* reader)
      : reader_(reader), buffer_(new char[kChunkSize]) {
    p_ = end_ = buffer_.get();
  }

  // The next byte, or -1 at the end of input.
  int Peek() {
    if (p_ == end_ && Refill(1) == 0) return -1;
    return static_cast<unsigned char>(*p_);
  }
  void Advance(std::size_t n = 1) { p_ += n; }

  // Makes at least n bytes readable at pos() unless the input ends first;
  // returns the count readable. May move the unread bytes (n must be small).
  std::size_t Ensure(std::size_t n) {
    std::size_t avail = end_ - p_;
    return avail >= n ? avail : Refill(n);
  }

  const char* pos() const { return p_; }
  const char* end() const { return end_; }
  void set_pos(const char* p) { p_ = p; }

 private:
  std::size_t Refill(std::size_t n) {
    std::size_t avail = end_ - p_;
    if (reader_ == nullptr || ended_) return avail;
    std::memmove(buffer_.get(), p_, avail);
    p_ = buffer_.get();
    end_ = p_ + avail;
    while (avail < n) {
      std::size_t got = reader_->ReadSome(buffer_.get() + avail, kChunkSize - avail);
      if (got == 0) {
        ended_ = true;
        break;
      }
      avail += got;
      end_ = p_ + avail;
    }
    return avail;
  }

  const char* p_;
  const char* end_;
  ByteSource* reader_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  bool ended_ = false;
};

// Where the text of a string or number goes as it is read: appended to a
// string, of which at most `limit` bytes are kept, or dropped.
class TextSink {
 public:
  TextSink() = default;  // drops the text
  explicit TextSink(std::string* text,
                    std::size_t limit = std::string::npos)
      : text_(text), limit_(limit) {}

  void Append(const char* bytes, std::size_t n) {
    if (text_ == nullptr) return;
    n = std::min(n, limit_ - text_->size());
    const std::size_t capacity = text_->capacity();
    if (capacity - text_->size() < n && capacity >= kLargeText) {
      // A large text leaves the allocator's heaps in one step, for a block
      // mapped for it alone: grown through them, it would leave them
      // holding every block it passed through.
      text_->reserve(std::max(2 * capacity, kMappedText));
    }
    text_->append(bytes, n);
  }

 private:
  static constexpr std::size_t kLargeText = 256 << 10;
  static constexpr std::size_t kMappedText = 4 << 20;

  std::string* text_ = nullptr;
  std::size_t limit_ = 0;
};

// Reads one JSON value without recursion and reports it to `Events` as it
// goes; what to keep is the events' choice. The open containers are a stack
// of one bit each (object or array), so the depth of the document costs
// little heap and no thread stack. Events provides:
//   bool Open(Kind kind)      a '{' (kObject) or '[' (kArray) is next
//   TextSink Name()           where the next member name goes
//   bool Named()              the member name and its colon have been read
//   bool Scalar(Kind kind, bool boolean, TextSink* text)
//                             a string, number or literal begins (boolean:
//                             whether it is true); *text, by default a sink
//                             that drops, takes a string's or number's text
//   void Close()              the innermost container has ended
//   void Complete()           a value (scalar or container) has ended
// A false from the events stops the reading, with no error text.
template <typename Events>
class Reader {
 public:
  Reader(Input* in, Events* events) : in_(*in), events_(*events) {}

  // Reads one value; on success the input stands right after its last
  // byte, and nothing beyond it has been asked for.
  bool Read() {
    for (;;) {
      // Here a value begins.
      SkipSpace();
      int c = in_.Peek();
      TextSink text;
      switch (c) {
        case '{':
        case '[': {
          if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
            return Fail("nesting deeper than " + std::to_string(kMaxDepth) +
                        " levels");
          }
          const bool object = c == '{';
          if (!events_.Open(object ? Kind::kObject : Kind::kArray)) {
            return false;
          }
          in_.Advance();
          SkipSpace();
          if (in_.Peek() == (object ? '}' : ']')) {
            in_.Advance();
            events_.Close();
            break;
          }
          open_.push_back(object);
          if (object && !ReadMemberName()) return false;
          continue;
        }
        case '"':
          if (!events_.Scalar(Kind::kString, false, &text)) return false;
          if (!ReadString(text)) return false;
          break;
        case 't':
        case 'f':
        case 'n':
          if (!events_.Scalar(c == 'n' ? Kind::kNull : Kind::kBool, c == 't',
                              &text)) {
            return false;
          }
          if (!ReadLiteral(c)) return false;
          break;
        default:
          if (c != '-' && !IsDigit(c)) {
            return FailAt(c, "looking for beginning of value");
          }
          if (!events_.Scalar(Kind::kNumber, false, &text)) return false;
          if (!ReadNumber(text)) return false;
      }

      // Here a value is complete: close containers as long as their
      // closing bracket follows.
      for (;;) {
        events_.Complete();
        if (open_.empty()) return true;
        const bool object = open_.back();
        SkipSpace();
        c = in_.Peek();
        if (c == ',') {
          in_.Advance();
          if (object) {
            SkipSpace();
            if (!ReadMemberName()) return false;
          }
          break;
        }
        if (c != (object ? '}' : ']')) {
          return FailAt(c,
                        object ? "after object member" : "after array element");
        }
        in_.Advance();
        open_.pop_back();
        events_.Close();
      }
    }
  }

  // The syntax error's text after a failed Read; empty when the events
  // stopped the reading.
  std::string& error() { return error_; }

 private:
  bool Fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool FailEnd() { return Fail(kEndOfInput); }
  bool FailAt(int c, const char* context) {
    if (c < 0) return FailEnd();
    return Fail("invalid character " + Quoted(static_cast<unsigned char>(c)) +
                " " + context);
  }

  void SkipSpace() {
    for (;;) {
      int c = in_.Peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      in_.Advance();
    }
  }

  // Reads `"name"` and the colon after it.
  bool ReadMemberName() {
    int c = in_.Peek();
    if (c != '"') return FailAt(c, "looking for beginning of object key");
    if (!ReadString(events_.Name())) return false;
    SkipSpace();
    c = in_.Peek();
    if (c != ':') return FailAt(c, "after object key");
    in_.Advance();
    return events_.Named();
  }

  bool ReadLiteral(int first) {
    const char* word = first == 't' ? "true" : first == 'f' ? "false" : "null";
    in_.Advance();
    for (const char* w = word + 1; *w != '\0'; ++w) {
      int c = in_.Peek();
      if (c != *w) {
        return FailAt(c, (std::string("in literal ") + word).c_str());
      }
      in_.Advance();
    }
    return true;
  }

  // Takes the byte next, which the caller has looked at.
  void TakeOne(TextSink& out) {
    out.Append(in_.pos(), 1);
    in_.Advance();
  }

  void TakeDigits(TextSink& out) {
    while (IsDigit(in_.Peek())) {
      const char* p = in_.pos();
      const char* q = p;
      while (q < in_.end() && IsDigit(*q)) ++q;
      out.Append(p, q - p);
      in_.set_pos(q);
    }
  }

  // Takes one or more digits; fails when none follows.
  bool RequireDigits(TextSink& out) {
    int c = in_.Peek();
    if (!IsDigit(c)) return FailAt(c, "in numeric literal");
    TakeDigits(out);
    return true;
  }

  bool ReadNumber(TextSink& out) {
    int c = in_.Peek();
    if (c == '-') {
      TakeOne(out);
      c = in_.Peek();
    }
    if (c == '0') {
      TakeOne(out);
    } else if (!RequireDigits(out)) {
      return false;
    }
    c = in_.Peek();
    if (c == '.') {
      TakeOne(out);
      if (!RequireDigits(out)) return false;
      c = in_.Peek();
    }
    if (c == 'e' || c == 'E') {
      TakeOne(out);
      c = in_.Peek();
      if (c == '+' || c == '-') TakeOne(out);
      if (!RequireDigits(out)) return false;
    }
    return true;
  }

  // Reads four hex digits after "\u".
  bool ReadHex4(std::uint32_t* cp) {
    *cp = 0;
    for (int i = 0; i < 4; ++i) {
      int c = in_.Peek();
      int h = c < 0 ? -1 : HexDigitValue(static_cast<char>(c));
      if (h < 0) return FailAt(c, "in \\u hexadecimal character escape");
      *cp = (*cp << 4) | static_cast<std::uint32_t>(h);
      in_.Advance();
    }
    return true;
  }

  // After a high surrogate escape: takes a following low surrogate escape
  // and combines the two, or leaves the input as it is. Each byte is looked
  // at only once the bytes before it show that the string goes on.
  bool TakeLowSurrogate(std::uint32_t high, std::uint32_t* cp) {
    if (in_.Ensure(1) < 1 || in_.pos()[0] != '\\') return false;
    if (in_.Ensure(2) < 2 || in_.pos()[1] != 'u') return false;
    if (in_.Ensure(6) < 6) return false;
    std::uint32_t low = 0;
    for (int i = 2; i < 6; ++i) {
      int h = HexDigitValue(in_.pos()[i]);
      if (h < 0) return false;
      low = (low << 4) | static_cast<std::uint32_t>(h);
    }
    if (low < 0xDC00 || low > 0xDFFF) return false;
    in_.Advance(6);
    *cp = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
    return true;
  }

  bool ReadEscape(TextSink& out) {
    int c = in_.Peek();
    char simple;
    switch (c) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': {
        in_.Advance();
        std::uint32_t cp;
        if (!ReadHex4(&cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (!TakeLowSurrogate(cp, &cp)) cp = 0xFFFD;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        char utf8[4];
        out.Append(utf8, EncodeUtf8(cp, utf8));
        return true;
      }
      default:
        return FailAt(c, "in string escape code");
    }
    out.Append(&simple, 1);
    in_.Advance();
    return true;
  }

  // Handles one byte of 0x80 or above inside a string.
  void ReadNonAscii(TextSink& out) {
    const unsigned char b = static_cast<unsigned char>(*in_.pos());
    std::size_t want = 0;  // length of the sequence that b would lead
    if (b >= 0xC2 && b <= 0xF4) want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // Look at continuation bytes one by one, so that no byte beyond the
    // first one that cannot continue the sequence is asked for.
    std::size_t len = 0;
    for (std::size_t k = 2; k <= want; ++k) {
      std::size_t avail = in_.Ensure(k);
      const auto* s = reinterpret_cast<const unsigned char*>(in_.pos());
      if (avail < k || s[k - 1] < 0x80 || s[k - 1] > 0xBF) break;
      if (k == want) len = WellFormedLength(s, avail);
    }
    if (len == 0) {
      out.Append(kReplacement, 3);
      in_.Advance();
      return;
    }
    out.Append(in_.pos(), len);
    in_.Advance(len);
  }

  // Reads a string literal, the opening quotation mark next, handing its
  // decoded text to `out`.
  bool ReadString(TextSink out) {
    in_.Advance();
    for (;;) {
      int c = in_.Peek();
      if (c < 0) return FailEnd();
      const char* p = in_.pos();
      const char* end = in_.end();
      const char* q = p;
      while (q < end && kStringPlain.plain[static_cast<unsigned char>(*q)]) ++q;
      if (q != p) {
        out.Append(p, q - p);
        in_.set_pos(q);
        continue;
      }
      if (c == '"') {
        in_.Advance();
        return true;
      }
      if (c == '\\') {
        in_.Advance();
        if (!ReadEscape(out)) return false;
      } else if (c < 0x20) {
        return FailAt(c, "in string literal");
      } else {
        ReadNonAscii(out);
      }
    }
  }

  Input& in_;
  Events& events_;
  std::vector<bool> open_;  // the open containers, innermost last: true
                            // for an object
  std::string error_;
};

}  // namespace parley::json

#endif  // PARLEY_JSON_PARSER_H_
