/*
 * Checks the JSON writer, the parser, member name matching and the single-member reader through
 * tables of inputs and expected text. Parser results pass through Outcome and Dump, so that a
 * value and an error both become one string that a table can hold. Streaming tests feed the input
 * through a CountingReader, whose counters show how far the code under test read. Two random tests
 * with fixed seeds then compare the writer with the parser, and the whole-text parser with the
 * streaming one.
 */
#include "http/json.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace parley::json {
namespace {

// Serves `data` in pieces of at most `chunk` bytes and counts the calls and
// the bytes handed out.
class CountingReader : public BodyReader {
 public:
  CountingReader(std::string data, std::size_t chunk)
      : data_(std::move(data)), chunk_(chunk) {}

  // Returns 0 once the data is used up, which is how the end of the body is shown. Such a call
  // still counts in reads_.
  std::size_t Read(char* buf, std::size_t n) override {
    ++reads_;
    // The smallest of the caller's room, the chunk size and what is left. Because pos_ grows by
    // this count, it can't pass data_.size(), so the subtraction doesn't wrap.
    std::size_t count = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, count);
    pos_ += count;
    return count;
  }

  int reads() const { return reads_; }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t chunk_;
  // Both the next byte to serve and the total handed out, which is why consumed() can return it
  // directly.
  std::size_t pos_ = 0;
  int reads_ = 0;
};

// A compact text form of a parsed value, for comparing outcomes.
std::string Dump(const Value& v) {
  // Prefixes keep kinds apart: the number 1 gives "#1" and the string "1" gives "s:1". Numbers
  // show their stored text, so a parser that normalised "1E-2" would be noticed. Dump recurses
  // once per nesting level, so the tests near kMaxDepth look at has_value() or items.size()
  // instead of calling it.
  switch (v.kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return v.boolean ? "true" : "false";
    case Kind::kNumber: return "#" + v.text;
    case Kind::kString: return "s:" + v.text;
    case Kind::kArray: {
      std::string s = "[";
      for (const Value& item : v.items) s += Dump(item) + ",";
      return s + "]";
    }
    case Kind::kObject: {
      std::string s = "{";
      // Members are written in stored order with repeats kept, so {"a":1,"a":"x"} gives
      // "{a=#1,a=s:x,}". Lost duplicates or a changed order would alter the text.
      for (const auto& [key, value] : v.members) {
        s += key + "=" + Dump(value) + ",";
      }
      return s + "}";
    }
  }
  return "?";
}

// The dump of the parsed value, or "error: " and the error text.
std::string Outcome(const ParseResult& r) {
  // No dump begins with "error: ", since a string value starts with "s:". The mutation test relies
  // on this to tell success from failure.
  return r.value ? Dump(*r.value) : "error: " + r.error;
}

// Builds a new reader for each call, so the same body can be parsed again with another chunk size.
// Bytes left after the first value don't affect the result.
std::string First(const std::string& body, std::size_t chunk = 4096) {
  CountingReader reader(body, chunk);
  return Outcome(ParseFirst(reader));
}

std::string Escaped(std::string_view s) {
  std::string out;
  AppendString(&out, s);
  return out;
}

TEST(JsonTest, AppendStringEscapesEveryClass) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1b\x1f\x0b", 5), R"("\u0000\u0001\u001b\u001f\u000b")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\x7f/'", "\"\x7f/'\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"\xFF", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},              // truncated 2-byte
      {"\xE2\x82z", R"("\ufffd\ufffdz")"},    // truncated 3-byte
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},  // truncated 4-byte
      {"\xC0\x80", R"("\ufffd\ufffd")"},      // overlong NUL
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},  // overlong solidus
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {"\x80<\xC3\xA9", R"("\ufffd\u003c)" "\xC3\xA9\""},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.want, Escaped(c.in)) << c.in;
}

TEST(JsonTest, AppendStringAppendsToExistingText) {
  std::string out = "x:";
  AppendString(&out, "y");
  EXPECT_EQ("x:\"y\"", out);
}

TEST(JsonTest, ParseWholeOutcomes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Strings with a NUL inside are built with an explicit length, as a plain literal would end at
  // the NUL. An error names the first character that can't continue the text: in "01" the 0 is
  // already a complete number, so the 1 is reported as coming after the top-level value. An
  // unpaired surrogate escape isn't an error; it decodes to U+FFFD and the text after it is kept.
  const Case kCases[] = {
      // Values of each kind.
      {"null", "null"},
      {" \t\r\n true \n", "true"},
      {"false", "false"},
      {"0", "#0"},
      {"-12.50e+3", "#-12.50e+3"},
      {"1E-2", "#1E-2"},
      {"-0", "#-0"},
      {R"("a\"\\\/\b\f\n\r\t")", "s:a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC\u0000")", std::string("s:\xC3\xA9\xE2\x82\xAC\0", 8)},
      {"[]", "[]"},
      {"[1,[2,[]],{}]", "[#1,[#2,[],],{},]"},
      {R"({"a":1,"b":{"c":null},"a":"x"})", "{a=#1,b={c=null,},a=s:x,}"},
      {R"( { "k" : [ true , false ] } )", "{k=[true,false,],}"},
      // Surrogates.
      {R"("\uD83D\uDE00")", "s:\xF0\x9F\x98\x80"},
      {R"("\uD83D")", "s:\xEF\xBF\xBD"},
      {R"("\uD83Dx")", "s:\xEF\xBF\xBDx"},
      {R"("\uD83D\n")", "s:\xEF\xBF\xBD\n"},
      {R"("\uD83D\u0041")", "s:\xEF\xBF\xBD" "A"},
      {R"("\uD83D\uD83D\uDE00")", "s:\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\uDE00\uD83D")", "s:\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Raw UTF-8 inside strings.
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "s:\xC3\xA9\xF0\x9F\x98\x80"},
      {"\"\xFF\xC0\x80\"", "s:\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80!\"", "s:\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"\"\xE2\x82\"", "s:\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF4\x90\x80\x80\"", "s:\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Empty and cut off.
      {"", "error: unexpected end of JSON input"},
      {" \n\t", "error: unexpected end of JSON input"},
      {"[1,", "error: unexpected end of JSON input"},
      {R"({"a")", "error: unexpected end of JSON input"},
      {R"("abc)", "error: unexpected end of JSON input"},
      {R"("\u12)", "error: unexpected end of JSON input"},
      {"tru", "error: unexpected end of JSON input"},
      {"-", "error: unexpected end of JSON input"},
      {"1.", "error: unexpected end of JSON input"},
      {"1e+", "error: unexpected end of JSON input"},
      // Malformed.
      {"}", "error: invalid character '}' looking for beginning of value"},
      {"[1,]", "error: invalid character ']' looking for beginning of value"},
      {"{,}", "error: invalid character ',' looking for beginning of object key"},
      {R"({"a" 1})", "error: invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "error: invalid character '\"' after object member"},
      {"[1 2]", "error: invalid character '2' after array element"},
      {"[01]", "error: invalid character '1' after array element"},
      {"01", "error: invalid character '1' after top-level value"},
      {"+1", "error: invalid character '+' looking for beginning of value"},
      {".5", "error: invalid character '.' looking for beginning of value"},
      {"1.e5", "error: invalid character 'e' in numeric literal"},
      {"-x", "error: invalid character 'x' in numeric literal"},
      {"nul!", "error: invalid character '!' in literal null"},
      {"True", "error: invalid character 'T' looking for beginning of value"},
      {R"("\x")", "error: invalid character 'x' in string escape code"},
      {R"("\u12g4")", "error: invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "error: invalid character '\\x0a' in string literal"},
      {std::string("\"\0\"", 3), "error: invalid character '\\x00' in string literal"},
      {"'a'", "error: invalid character '\\'' looking for beginning of value"},
      // Trailing text.
      {"{}garbage", "error: invalid character 'g' after top-level value"},
      {"{} {}", "error: invalid character '{' after top-level value"},
      {"1 2", "error: invalid character '2' after top-level value"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.want, Outcome(ParseWhole(c.in))) << c.in;
  }
}

TEST(JsonTest, ParseFirstTakesOnlyTheFirstValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Several of these inputs fail in ParseWhole but succeed here, because what follows the first
  // value is ignored: "01" yields 0 and "{}garbage" yields {}. Errors inside the first value are
  // still reported.
  const Case kCases[] = {
      {"{}garbage", "{}"},
      {R"({"message":"hi"} {"message":"again"})", "{message=s:hi,}"},
      {"\n\t {}\x01\xFF", "{}"},
      {"nullx", "null"},
      {"truefalse", "true"},
      {"12,", "#12"},
      {"01", "#0"},
      {R"("a"")", "s:a"},
      {"[1]]]", "[#1,]"},
      {"", "error: unexpected end of JSON input"},
      {" \r\n\t ", "error: unexpected end of JSON input"},
      {R"({"message":"hi")", "error: unexpected end of JSON input"},
      {"[1,}", "error: invalid character '}' looking for beginning of value"},
      {"\"tab\there\"", "error: invalid character '\\x09' in string literal"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.want, First(c.in)) << c.in;
    // With one byte per read, each token, escape and multi-byte character is split across reads,
    // so any parser state lost between reads would change the outcome.
    EXPECT_EQ(c.want, First(c.in, 1)) << c.in << " (one byte per read)";
  }
}

TEST(JsonTest, ParseFirstStopsReadingWhenTheValueEnds) {
  // Served one byte per read, a value that needs no look-ahead is read to
  // its last byte and no further.
  const std::string kValues[] = {
      "{}",
      R"({"message":"h\u00e9\uD83D\uDE00 x"})",
      R"(["\uD800"])",
      "\"\\uD800\"",
      "\"\xE2\x82\"",
      "\"\xF0\x9F\x98\x80\xFF\"",
      "[true,false,null,[{}]]",
      " \n[1.5e3]",
  };
  for (const std::string& v : kValues) {
    // The appended object gives the parser something to read by mistake. Without it, reading too
    // far would only meet the end of the data and consumed() would not change.
    CountingReader reader(v + "{\"more\":1}", 1);
    ParseResult r = ParseFirst(reader);
    EXPECT_TRUE(r.value.has_value()) << v << ": " << r.error;
    EXPECT_EQ(v.size(), reader.consumed()) << v;
  }
  // With one large chunk, the bytes after the value are never asked for.
  std::string input = "{\"a\":\"b\"}";
  input.append(100000, 'x');
  // The value takes 9 bytes, so the first read of 10 brings all of it and one x. A second read
  // would mean that the parser asked for more after the value had ended.
  CountingReader reader(input, 10);
  ASSERT_TRUE(ParseFirst(reader).value.has_value());
  EXPECT_EQ(1, reader.reads());
  EXPECT_EQ(10u, reader.consumed());
}

TEST(JsonTest, NestingUpToTheLimitParses) {
  // Tests both sides of the limit: kMaxDepth levels must parse and one level more must fail.
  for (int depth : {kMaxDepth, kMaxDepth + 1}) {
    std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    // For a depth of 2 this builds {"a":{"a":0}}. The innermost 0 is a plain value and adds no
    // level.
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += '0';
    objects.append(depth, '}');
    bool ok = depth <= kMaxDepth;
    for (const std::string& text : {arrays, objects}) {
      ParseResult whole = ParseWhole(text);
      EXPECT_EQ(ok, whole.value.has_value()) << depth << whole.error;
      if (!ok) {
        EXPECT_EQ("nesting deeper than 10000 levels", whole.error);
      }
      // Seven bytes per read don't line up with the five-byte {"a": unit, so the cuts fall at
      // shifting places within it.
      CountingReader reader(text, 7);
      EXPECT_EQ(ok, ParseFirst(reader).value.has_value()) << depth;
    }
    // No member is named "b", so the nested value is one that the reader has to skip. Skipped
    // content must obey the same depth limit, and a missing member within the limit still gives a
    // value, not nullopt.
    CountingReader reader(objects, 7);
    EXPECT_EQ(ok, ReadMemberText(reader, "b").has_value()) << depth;
  }
}

// Thread body for the small-stack test; it reports through the bool that ok points to. The copy is
// inspected after the original has been freed, and is itself freed on return, so parsing, copying
// and both destructions run on this thread's stack.
void* ParseCopyAndFreeDeepValue(void* ok) {
  std::string text = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  ParseResult r = ParseWhole(text);
  Value copy = *r.value;
  r.value.reset();
  // One closing bracket short, so the parse fails with the outermost array still open. This covers
  // giving up on a deeply nested value that is only partly built.
  std::string cut = std::string(kMaxDepth, '[') + std::string(kMaxDepth - 1, ']');
  *static_cast<bool*>(ok) =
      copy.items.size() == 1 && !ParseWhole(cut).value.has_value();
  return nullptr;
}

TEST(JsonTest, DeepValueIsParsedCopiedAndFreedOnASmallStack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 128 KiB shared among 10000 levels is about 13 bytes each, less than a call frame needs.
  // Parsing, copying or freeing by one recursive call per level would overflow this stack.
  pthread_attr_setstacksize(&attr, 128 * 1024);
  bool ok = false;
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, &attr, ParseCopyAndFreeDeepValue, &ok));
  // The join must come before ok is read and before this function returns, since the thread writes
  // to this local variable.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(ok);
}

TEST(JsonTest, LargeStringAndArrayParse) {
  std::string big(10 * 1024 * 1024, 'a');
  // Puts one two-character \n escape into the long run. It decodes to a single newline, hence the
  // expected size of one less than big.
  big[12345] = '\\';
  big[12346] = 'n';
  ParseResult r = ParseWhole("\"" + big + "\"");
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(big.size() - 1, r.value->text.size());

  std::string array = "[";
  for (int i = 0; i < 1000000; ++i) array += "1,";
  // Overwrites the last comma, which turns "[1,1," into "[1,1]" and leaves the element count
  // unchanged.
  array.back() = ']';
  CountingReader reader(array, 16 * 1024);
  r = ParseFirst(reader);
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(1000000u, r.value->items.size());
}

TEST(JsonTest, NameMatchesUnderSimpleCaseFolding) {
  struct Case {
    const char* name;
    const char* key;
    bool want;
  };
  // Literals are split after some hex escapes because a following letter such as a or e would
  // otherwise be taken as another hex digit. Beyond ASCII case, the matches here come from U+017F
  // for s and U+212A for k; either side may be upper case.
  const Case kCases[] = {
      {"message", "message", true},
      {"MESSAGE", "message", true},
      {"MeSsAgE", "message", true},
      {"me\xC5\xBF\xC5\xBF" "age", "message", true},   // U+017F long s
      {"ME\xC5\xBF\xC5\xBF" "AGE", "message", true},
      {"\xE2\x84\xAA" "elvin", "kelvin", true},        // U+212A Kelvin sign
      {"\xE2\x84\xAA" "ELVIN", "KELVIN", true},
      {"\xC5\xBF" "ort", "port", false},               // long s is not p
      {"\xE2\x84\xAA", "s", false},
      {"\xC4\xB0p", "ip", false},                      // U+0130 folds to no ASCII
      {"\xC4\xB1p", "ip", false},                      // U+0131 neither
      {"\xEF\xBD\x8D", "m", false},                    // fullwidth m
      {"messages", "message", false},
      {"messag", "message", false},
      {"", "message", false},
      {"", "", true},
      {"mess\xFF" "ge", "message", false},
      {"\xC5", "s", false},                            // cut-off sequence
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.want, NameMatches(c.name, c.key)) << c.name << " / " << c.key;
  }
  // A name with a trailing NUL needs an explicit length, which the const char* table can't give.
  // It must not match as if the text ended at the NUL.
  EXPECT_FALSE(NameMatches(std::string_view("port\0", 5), "port"));
}

TEST(JsonTest, ReadMemberTextReadsToTheValuesEndOrToTheFirstSignOfFailure) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
    std::size_t read;  // bytes read, one per Read
  };
  // Completes the "[" case into valid JSON and adds plenty of padding. The reader therefore has to
  // stop because of the wrong type, and any reading beyond that point shows in the byte count.
  const std::string kRest = "1,2,[3]]" + std::string(1000, ' ');
  // A top-level null gives empty text, while another non-object fails at its first byte. Members
  // inside nested values don't count, even with a wrong type. A later match is still checked:
  // after "message":"a", the object under "Message" fails at its opening brace, byte 26.
  const Case kCases[] = {
      {"{\"message\":\"hi\"}{\"message\":\"more\"}", "hi", 16},
      {" null1", "", 5},
      {R"({"a":[1,{"message":5}],"b":{"message":[]},"message":"x"})", "x", 56},
      {"[" + kRest, std::nullopt, 1},
      {"\"message\"" + kRest, std::nullopt, 1},
      {"{\"message\":1" + kRest, std::nullopt, 12},
      {"{\"message\":[" + kRest, std::nullopt, 12},
      {"{\"message\":\"a\",\"Message\":{" + kRest, std::nullopt, 26},
      {"{\"message\":\"cut", std::nullopt, 15},
  };
  for (const Case& c : kCases) {
    CountingReader reader(c.in, 1);
    EXPECT_EQ(c.want, ReadMemberText(reader, "message")) << c.in;
    EXPECT_EQ(c.read, reader.consumed()) << c.in;
  }
}

TEST(JsonTest, ReadMemberTextMatchesNamesOfUpToThreeBytesPerKeyByte) {
  const std::string kelvin = "\xE2\x84\xAA";
  struct Case {
    std::string name;
    bool matches;
  };
  // The Kelvin sign takes three bytes and matches the one-byte k, so a name matching "kk" can be
  // up to six bytes long. The next two cases have seven bytes and must fail, as must names of over
  // a million bytes, whether the matching letters come first or last.
  const Case kCases[] = {
      {kelvin + kelvin, true},
      {"K" + kelvin, true},
      {kelvin + kelvin + "x", false},
      {kelvin + "k" + kelvin, false},
      {"kk" + std::string(1 << 20, 'k'), false},
      {std::string(1 << 20, 'x') + "kk", false},
  };
  for (const Case& c : kCases) {
    CountingReader reader("{\"" + c.name + "\":\"v\"}", 4096);
    // An unmatched name gives empty text, not nullopt, because the document itself is fine. The
    // failure message shows just the start of the name, as some are huge.
    EXPECT_EQ(c.matches ? "v" : "", ReadMemberText(reader, "kk"))
        << c.name.substr(0, 16);
  }
}

TEST(JsonTest, KindNames) {
  EXPECT_STREQ("null", KindName(Kind::kNull));
  EXPECT_STREQ("bool", KindName(Kind::kBool));
  EXPECT_STREQ("number", KindName(Kind::kNumber));
  EXPECT_STREQ("string", KindName(Kind::kString));
  EXPECT_STREQ("array", KindName(Kind::kArray));
  EXPECT_STREQ("object", KindName(Kind::kObject));
}

// Random bytes written by AppendString parse back to themselves, with each
// byte that does not begin well-formed UTF-8 replaced by U+FFFD.
TEST(JsonTest, AppendStringOutputParsesBack) {
  std::mt19937 rng(7);
  // Holds the parts of multi-byte characters as single bytes, so random picks give whole, cut-off
  // and misplaced sequences. EF, BF and BD are absent, so U+FFFD can't occur in the input itself,
  // which the replacement below depends on.
  const char kAlphabet[] = "a\"\\<>&\n\x01\x7f\xC3\xA9\xE2\x80\xA8\xED\xA0\xF0\x9F\x98\x80\xFF";
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    int len = static_cast<int>(rng() % 12);
    // The - 1 leaves out the literal's terminating NUL.
    for (int i = 0; i < len; ++i) s += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    std::string want = Escaped(s);
    ParseResult r = ParseWhole(want);
    ASSERT_TRUE(r.value.has_value()) << want;
    // Writing the decoded text again gives the same bytes: the decoder
    // replaced exactly the bytes that the writer wrote as \ufffd.
    std::string again = Escaped(r.value->text);
    size_t pos;
    while ((pos = again.find("\xEF\xBF\xBD")) != std::string::npos) {
      again.replace(pos, 3, "\\ufffd");
    }
    EXPECT_EQ(want, again);
  }
}

// Mutated documents never crash the parser, and the outcome does not depend
// on how the input is cut into chunks.
TEST(JsonTest, MutatedInputsGiveTheSameOutcomeWholeOrStreamed) {
  const std::string kSeeds[] = {
      R"({"message":"h\u00e9llo \uD83D\uDE00","n":[1,-2.5e3,true,null,{}]})",
      "[\"\xC3\xA9\xF0\x9F\x98\x80\",{\"a\":{\"b\":[[[]]]}},\"\\ud800\\udc00\"]",
  };
  const char kBytes[] = "{}[]\",:\\u0123456789abcdefABCDEF-+.eE tfnrl\n\x01\x80\xC3\xE2\xF0\xFF";
  std::mt19937 rng(42);
  for (int round = 0; round < 20000; ++round) {
    std::string s = kSeeds[rng() % 2];
    int edits = 1 + static_cast<int>(rng() % 4);
    // The check for an empty string matters because erasing can use up the text, and the remainder
    // by s.size() would then divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t at = rng() % s.size();
      char b = kBytes[rng() % (sizeof kBytes - 1)];
      switch (rng() % 3) {
        case 0: s[at] = b; break;
        case 1: s.insert(s.begin() + at, b); break;
        default: s.erase(at, 1);
      }
    }
    std::string whole = Outcome(ParseWhole(s));
    std::string first = First(s);
    // Compares reads of 1 to 5 bytes with the default chunk of 4096. Error texts are compared as
    // well as values.
    ASSERT_EQ(first, First(s, 1 + rng() % 5)) << s;
    // The check goes one way only: text that parses whole must give the same first value, but
    // "{}x" fails whole and still has {} as its first value.
    if (whole.rfind("error: ", 0) != 0) {
      ASSERT_EQ(whole, first) << s;
    }
  }
}

}  // namespace
}  // namespace parley::json
