// Fuzzes the JSON reader on request bodies and the JSON string writer:
// decodeJSONBody, which reads the body without building it, must give what
// the rules give on the tree that ParseFirst builds, however the body
// arrives in pieces, and must not read past the bytes ParseFirst reads;
// ParseFirst must agree with ParseWhole and stop at the end of the first
// value, every decoded string must be valid UTF-8, and
// ParseWhole(AppendString(s)) must give back s with each byte that does not
// begin well-formed UTF-8 replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "http/reply.h"
#include "http/response_writer.h"
#include "json/member_name.h"
#include "json/value.h"
#include "json/writer.h"
#include "util/byte_source.h"

namespace {

using parley::json::Kind;
using parley::json::Value;

// Hands out the body in pieces whose sizes cycle through `sizes`, and counts
// the bytes handed out.
class PieceBodyReader : public parley::ByteSource {
 public:
  PieceBodyReader(std::string_view data, std::vector<std::size_t> sizes)
      : data_(data), sizes_(std::move(sizes)) {}

  std::size_t ReadSome(char* buf, std::size_t n) override {
    std::size_t want = sizes_[next_++ % sizes_.size()];
    std::size_t take = std::min({want, n, data_.size() - pos_});
    if (take > 0) std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

  std::size_t consumed() const { return pos_; }

 private:
  std::string_view data_;
  std::vector<std::size_t> sizes_;
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
};

// Length of the well-formed UTF-8 sequence at s[i], or 0 when none starts
// there.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = Utf8Length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ReplaceIllFormed(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = Utf8Length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Compares two trees without recursion.
bool Equal(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind != y->kind || x->boolean != y->boolean || x->text != y->text ||
        x->items.size() != y->items.size() ||
        x->members.size() != y->members.size()) {
      return false;
    }
    for (std::size_t i = 0; i < x->items.size(); ++i) {
      work.emplace_back(&x->items[i], &y->items[i]);
    }
    for (std::size_t i = 0; i < x->members.size(); ++i) {
      if (x->members[i].first != y->members[i].first) return false;
      work.emplace_back(&x->members[i].second, &y->members[i].second);
    }
  }
  return true;
}

// Every string and member name in the tree is valid UTF-8.
bool AllValidUtf8(const Value& v) {
  std::vector<const Value*> work{&v};
  while (!work.empty()) {
    const Value* x = work.back();
    work.pop_back();
    if (x->kind == Kind::kString && !ValidUtf8(x->text)) return false;
    for (const Value& item : x->items) work.push_back(&item);
    for (const auto& [name, member] : x->members) {
      if (!ValidUtf8(name)) return false;
      work.push_back(&member);
    }
  }
  return true;
}

std::optional<std::string> DecodeWith(parley::ByteSource* body,
                                      std::string_view member) {
  parley::Request r;
  r.method = "POST";
  r.body = body;
  return parley::decodeJSONBody(r, member);
}

// The body rules applied to the tree of the body's first value: the text
// of the last string member named like `member`, "" for null or no such
// member, nullopt for anything else.
std::optional<std::string> DecodeFromTree(std::string_view data,
                                          std::string_view member,
                                          std::size_t* consumed) {
  PieceBodyReader bytes(data, {1});
  parley::json::ParseResult parsed = parley::json::ParseFirst(bytes);
  *consumed = bytes.consumed();
  if (!parsed.value) return std::nullopt;
  const Value& top = *parsed.value;
  if (top.kind == Kind::kNull) return std::string();
  if (top.kind != Kind::kObject) return std::nullopt;
  std::string text;
  for (const auto& [name, value] : top.members) {
    if (!parley::json::NameMatches(name, member)) continue;
    if (value.kind == Kind::kNull) continue;
    if (value.kind != Kind::kString) return std::nullopt;
    text = value.text;
  }
  return text;
}

void CheckBodyDecoding(std::string_view data) {
  for (std::string_view member : {"username", "message", "k"}) {
    std::size_t tree_consumed = 0;
    const std::optional<std::string> expected =
        DecodeFromTree(data, member, &tree_consumed);
    if (expected) FUZZ_CHECK(ValidUtf8(*expected));
    parley::StringSource whole{std::string(data)};
    FUZZ_CHECK(DecodeWith(&whole, member) == expected);
    // Fed one byte at a time, the decoder reads what the tree's parser
    // reads when it succeeds, and never more.
    PieceBodyReader bytes(data, {1});
    FUZZ_CHECK(DecodeWith(&bytes, member) == expected);
    if (expected) {
      FUZZ_CHECK(bytes.consumed() == tree_consumed);
    } else {
      FUZZ_CHECK(bytes.consumed() <= tree_consumed);
    }
    PieceBodyReader pieces(data, {3, 1, 7, 2, 16384, 5});
    FUZZ_CHECK(DecodeWith(&pieces, member) == expected);
  }
}

void CheckParsers(std::string_view data) {
  parley::json::ParseResult whole = parley::json::ParseWhole(data);
  if (!whole.value) {
    FUZZ_CHECK(!whole.error.empty());
  } else {
    FUZZ_CHECK(AllValidUtf8(*whole.value));
  }

  PieceBodyReader bytes(data, {1});
  parley::json::ParseResult first = parley::json::ParseFirst(bytes);
  if (whole.value) {
    FUZZ_CHECK(first.value);
    FUZZ_CHECK(Equal(*first.value, *whole.value));
  }
  if (!first.value) {
    FUZZ_CHECK(!first.error.empty());
    return;
  }
  // Fed one byte at a time, the reader has handed out exactly the value
  // (a number needs one byte more to end, unless the body ends there).
  std::size_t end = bytes.consumed();
  if (first.value->kind == Kind::kNumber) {
    std::size_t start = data.find_first_not_of(" \t\n\r");
    FUZZ_CHECK(start != std::string_view::npos);
    FUZZ_CHECK(data.substr(start, first.value->text.size()) ==
               first.value->text);
    std::size_t number_end = start + first.value->text.size();
    FUZZ_CHECK(end == number_end || end == number_end + 1);
    end = number_end;
  }
  parley::json::ParseResult prefix =
      parley::json::ParseWhole(data.substr(0, end));
  FUZZ_CHECK(prefix.value);
  FUZZ_CHECK(Equal(*prefix.value, *first.value));
}

void CheckStringRoundTrip(std::string_view data) {
  std::string written = "x";  // AppendString appends
  parley::json::AppendString(&written, data);
  std::string_view literal = std::string_view(written).substr(1);
  FUZZ_CHECK(ValidUtf8(literal));
  for (std::size_t i = 0; i < literal.size(); ++i) {
    const auto c = static_cast<unsigned char>(literal[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  FUZZ_CHECK(literal.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(literal.find("\xE2\x80\xA9") == std::string_view::npos);
  parley::json::ParseResult parsed = parley::json::ParseWhole(literal);
  FUZZ_CHECK(parsed.value);
  FUZZ_CHECK(parsed.value->kind == Kind::kString);
  FUZZ_CHECK(parsed.value->text == ReplaceIllFormed(data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckBodyDecoding(input);
  CheckParsers(input);
  CheckStringRoundTrip(input);
  return 0;
}
