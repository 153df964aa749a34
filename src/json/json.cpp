#include "http/json.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace parley::json {

namespace {

constexpr char kEndOfInput[] = "unexpected end of JSON input";
constexpr std::size_t kChunkSize = 16 * 1024;

// Length of the well-formed UTF-8 sequence starting at s[0], or 0 when s[0]
// does not begin one. `avail` bytes are readable at s.
std::size_t WellFormedLength(const unsigned char* s, std::size_t avail) {
  const unsigned char b = s[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlongs
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // no overlongs
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (avail < len) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return len;
}

// Writes code point `cp` as UTF-8 into buf; returns its length.
std::size_t EncodeUtf8(std::uint32_t cp, char buf[4]) {
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (cp >> 18));
  buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// The offending character as it appears in error texts: 'x', or '\xNN' for
// bytes that do not print.
std::string Quoted(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  static const char kHex[] = "0123456789abcdef";
  std::string s = "'\\x";
  s.push_back(kHex[c >> 4]);
  s.push_back(kHex[c & 0xF]);
  s.push_back('\'');
  return s;
}

// Bytes of a string literal that are copied as they stand.
struct StringPlainTable {
  bool plain[256];
  constexpr StringPlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr StringPlainTable kStringPlain;

// The bytes being parsed: either one block held by the caller, or chunks
// pulled from a BodyReader on demand. A chunk is requested only when the
// parser needs a byte that has not arrived yet.
class Input {
 public:
  explicit Input(std::string_view whole)
      : p_(whole.data()), end_(whole.data() + whole.size()) {}
  explicit Input(BodyReader* reader)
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
      std::size_t got = reader_->Read(buffer_.get() + avail, kChunkSize - avail);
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
  BodyReader* reader_ = nullptr;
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
      int h = c < 0 ? -1 : HexValue(static_cast<unsigned char>(c));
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
      int h = HexValue(static_cast<unsigned char>(in_.pos()[i]));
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

// Builds the tree of the value read.
class TreeBuilder {
 public:
  bool Open(Kind kind) {
    stack_.emplace_back();
    stack_.back().container.kind = kind;
    return true;
  }
  TextSink Name() {
    std::string& key = stack_.back().key;
    key.clear();
    return TextSink(&key);
  }
  bool Named() { return true; }
  bool Scalar(Kind kind, bool boolean, TextSink* text) {
    value_ = Value();
    value_.kind = kind;
    value_.boolean = boolean;
    *text = TextSink(&value_.text);
    return true;
  }
  void Close() {
    value_ = std::move(stack_.back().container);
    stack_.pop_back();
  }
  void Complete() {
    if (stack_.empty()) return;  // value_ is the whole value
    Frame& f = stack_.back();
    if (f.container.kind == Kind::kObject) {
      f.container.members.emplace_back(std::move(f.key), std::move(value_));
    } else {
      f.container.items.push_back(std::move(value_));
    }
  }

  Value& value() { return value_; }

 private:
  struct Frame {
    Value container;
    std::string key;  // the pending member name of an object
  };
  std::vector<Frame> stack_;  // the open containers, innermost last
  Value value_;               // the value last completed
};

// Keeps, of the value read, only the text of the top-level object's member
// named like `key`; fails as soon as the value can no longer yield one.
class MemberFinder {
 public:
  explicit MemberFinder(std::string_view key) : key_(key) {}

  bool Open(Kind kind) {
    if (wanted_ || (depth_ == 0 && kind != Kind::kObject)) return false;
    ++depth_;
    return true;
  }
  TextSink Name() {
    if (depth_ != 1) return TextSink();
    name_.clear();
    // A name that matches has at most three bytes per byte of the key (the
    // Kelvin sign stands for k); one byte more tells that it is longer.
    return TextSink(&name_, 3 * key_.size() + 1);
  }
  bool Named() {
    wanted_ = depth_ == 1 && NameMatches(name_, key_);
    return true;
  }
  bool Scalar(Kind kind, bool, TextSink* text) {
    if (depth_ == 0 || wanted_) {
      if (kind == Kind::kNull) return true;
      if (depth_ == 0 || kind != Kind::kString) return false;
      text_.clear();
      *text = TextSink(&text_);
    }
    return true;
  }
  void Close() { --depth_; }
  void Complete() { wanted_ = false; }

  std::string& text() { return text_; }

 private:
  const std::string_view key_;
  int depth_ = 0;        // open containers
  bool wanted_ = false;  // the value next is that of a matching member
  std::string name_;     // the start of a member name of the top level
  std::string text_;     // the text of the last matching string member
};

ParseResult parseTree(Input* in) {
  TreeBuilder tree;
  Reader<TreeBuilder> reader(in, &tree);
  ParseResult result;
  if (reader.Read()) {
    result.value = std::move(tree.value());
  } else {
    result.error = std::move(reader.error());
  }
  return result;
}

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

Value::Value(const Value& other) {
  std::vector<std::pair<Value*, const Value*>> work{{this, &other}};
  while (!work.empty()) {
    auto [to, from] = work.back();
    work.pop_back();
    to->kind = from->kind;
    to->boolean = from->boolean;
    to->text = from->text;
    // Children are made empty first and filled in later from the work list;
    // neither vector grows again, so the pointers stay valid.
    to->items.resize(from->items.size());
    for (std::size_t i = 0; i < from->items.size(); ++i) {
      work.emplace_back(&to->items[i], &from->items[i]);
    }
    to->members.reserve(from->members.size());
    for (const auto& [key, value] : from->members) {
      to->members.emplace_back(key, Value());
      work.emplace_back(&to->members.back().second, &value);
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value::~Value() {
  // Children with children of their own are moved to a flat list and taken
  // apart there, so that no destructor below this one recurses.
  std::vector<Value> pending;
  auto take_children = [&pending](Value& v) {
    for (Value& item : v.items) {
      if (!item.items.empty() || !item.members.empty()) {
        pending.push_back(std::move(item));
      }
    }
    for (auto& member : v.members) {
      Value& item = member.second;
      if (!item.items.empty() || !item.members.empty()) {
        pending.push_back(std::move(item));
      }
    }
  };
  take_children(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take_children(v);
  }
}

ParseResult ParseWhole(std::string_view text) {
  Input in(text);
  ParseResult result = parseTree(&in);
  if (!result.value) return result;
  while (in.pos() != in.end()) {
    unsigned char c = static_cast<unsigned char>(*in.pos());
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      result.value.reset();
      result.error = "invalid character " + Quoted(c) + " after top-level value";
      return result;
    }
    in.Advance();
  }
  return result;
}

ParseResult ParseFirst(BodyReader& in) {
  Input input(&in);
  return parseTree(&input);
}

std::optional<std::string> ReadMemberText(BodyReader& in,
                                          std::string_view key) {
  Input input(&in);
  MemberFinder finder(key);
  if (!Reader<MemberFinder>(&input, &finder).Read()) return std::nullopt;
  return std::move(finder.text());
}

bool NameMatches(std::string_view name, std::string_view key) {
  if (name == key) return true;
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  std::size_t n = name.size();
  std::size_t i = 0;
  for (char k : key) {
    if (i == n) return false;
    char lower = (k >= 'A' && k <= 'Z') ? static_cast<char>(k + ('a' - 'A')) : k;
    unsigned char b = s[i];
    if (b < 0x80) {
      char bl = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A'))
                                       : static_cast<char>(b);
      if (bl != lower) return false;
      ++i;
      continue;
    }
    std::size_t len = WellFormedLength(s + i, n - i);
    // U+017F folds to s and U+212A to k; no other non-ASCII code point
    // folds to an ASCII letter.
    if (len == 2 && b == 0xC5 && s[i + 1] == 0xBF && lower == 's') {
      i += 2;
    } else if (len == 3 && b == 0xE2 && s[i + 1] == 0x84 && s[i + 2] == 0xAA &&
               lower == 'k') {
      i += 3;
    } else {
      return false;
    }
  }
  return i == n;
}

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

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "null";
}

}  // namespace parley::json
