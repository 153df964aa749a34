/*
 * Checks the parser's values, error texts, reading distance and depth limit. ParseWhole takes a
 * complete string, while ParseFirst pulls bytes from a CountingReader and stops after one value.
 * Outcome and Dump turn either result into a string for comparison with a table. The last test
 * applies random edits to valid documents and requires the two entry points to agree wherever the
 * whole text is valid.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "counting_reader.h"
#include "json/member_text.h"

namespace parley::json {
namespace {

// A compact text form of a parsed value, for comparing outcomes.
std::string Dump(const Value& v) {
  switch (v.kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return v.boolean ? "true" : "false";
    case Kind::kNumber: return "#" + v.text;
    case Kind::kString: return "s:" + v.text;
    case Kind::kArray: {
      std::string s = "[";
      // Each item is followed by a comma, the last one included, so [1,[]] becomes "[#1,[],]" and
      // expected texts must be written that way.
      for (const Value& item : v.items) s += Dump(item) + ",";
      return s + "]";
    }
    case Kind::kObject: {
      std::string s = "{";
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
  return r.value ? Dump(*r.value) : "error: " + r.error;
}

// The default chunk is larger than the short bodies used here, so a caller passes a small one to
// force values to be split between reads.
std::string First(const std::string& body, std::size_t chunk = 4096) {
  CountingReader reader(body, chunk);
  return Outcome(ParseFirst(reader));
}

TEST(ValueTest, ParseWholeOutcomes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Adjacent literals such as "\xBD" "A" are kept apart because the hex escape would otherwise
  // take in the A. In the surrogate cases, a high half followed by a full pair gives U+FFFD and
  // then the character of the pair, so the second high half must not be lost with the first.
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

TEST(ValueTest, ParseFirstTakesOnlyTheFirstValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Bytes after the value may even be invalid, such as the 01 and FF after {}, since they aren't
  // parsed. Input holding nothing but whitespace is an error, not an empty result.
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
    EXPECT_EQ(c.want, First(c.in, 1)) << c.in << " (one byte per read)";
  }
}

TEST(ValueTest, ParseFirstStopsReadingWhenTheValueEnds) {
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
    CountingReader reader(v + "{\"more\":1}", 1);
    ParseResult r = ParseFirst(reader);
    EXPECT_TRUE(r.value.has_value()) << v << ": " << r.error;
    // Leading whitespace is part of v, so it counts towards the expected number of bytes.
    EXPECT_EQ(v.size(), reader.consumed()) << v;
  }
  // With one large chunk, the bytes after the value are never asked for.
  std::string input = "{\"a\":\"b\"}";
  input.append(100000, 'x');
  CountingReader reader(input, 10);
  ASSERT_TRUE(ParseFirst(reader).value.has_value());
  // One read of 10 bytes covers the 9-byte object, so 99999 of the appended x characters stay in
  // the reader.
  EXPECT_EQ(1, reader.reads());
  EXPECT_EQ(10u, reader.consumed());
}

TEST(ValueTest, NestingUpToTheLimitParses) {
  // The second depth is one past the limit, so an off-by-one error in either direction fails the
  // test.
  for (int depth : {kMaxDepth, kMaxDepth + 1}) {
    std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += '0';
    objects.append(depth, '}');
    bool ok = depth <= kMaxDepth;
    for (const std::string& text : {arrays, objects}) {
      ParseResult whole = ParseWhole(text);
      EXPECT_EQ(ok, whole.value.has_value()) << depth << whole.error;
      if (!ok) {
        // The limit is spelled out in the expected text, so a different limit in the message has
        // to be changed here too.
        EXPECT_EQ("nesting deeper than 10000 levels", whole.error);
      }
      CountingReader reader(text, 7);
      EXPECT_EQ(ok, ParseFirst(reader).value.has_value()) << depth;
    }
    CountingReader reader(objects, 7);
    // Looks for a name that isn't there, which makes the reader go through all the nested objects
    // under "a" before it can answer.
    EXPECT_EQ(ok, ReadMemberText(reader, "b").has_value()) << depth;
  }
}

void* ParseCopyAndFreeDeepValue(void* ok) {
  std::string text = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  ParseResult r = ParseWhole(text);
  Value copy = *r.value;
  // Frees the original first, so the size check below shows that the copy still has its content
  // without it.
  r.value.reset();
  std::string cut = std::string(kMaxDepth, '[') + std::string(kMaxDepth - 1, ']');
  *static_cast<bool*>(ok) =
      copy.items.size() == 1 && !ParseWhole(cut).value.has_value();
  return nullptr;
}

TEST(ValueTest, DeepValueIsParsedCopiedAndFreedOnASmallStack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The small stack is the point of the test: at about 13 bytes per level, work that recursed into
  // each nested array would run out of it.
  pthread_attr_setstacksize(&attr, 128 * 1024);
  // Starts as false so that the test passes only if the thread ran to its end and stored true.
  bool ok = false;
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, &attr, ParseCopyAndFreeDeepValue, &ok));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(ok);
}

TEST(ValueTest, LargeStringAndArrayParse) {
  std::string big(10 * 1024 * 1024, 'a');
  // The backslash and the n replace two letters but decode to one newline, so the parsed text is
  // one byte shorter than big.
  big[12345] = '\\';
  big[12346] = 'n';
  ParseResult r = ParseWhole("\"" + big + "\"");
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(big.size() - 1, r.value->text.size());

  std::string array = "[";
  for (int i = 0; i < 1000000; ++i) array += "1,";
  array.back() = ']';
  // The array text is 2000001 bytes long, so at 16 KiB per read it takes at least 123 reads and
  // elements continue across many chunk borders.
  CountingReader reader(array, 16 * 1024);
  r = ParseFirst(reader);
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(1000000u, r.value->items.size());
}

TEST(ValueTest, KindNames) {
  EXPECT_STREQ("null", KindName(Kind::kNull));
  EXPECT_STREQ("bool", KindName(Kind::kBool));
  EXPECT_STREQ("number", KindName(Kind::kNumber));
  EXPECT_STREQ("string", KindName(Kind::kString));
  EXPECT_STREQ("array", KindName(Kind::kArray));
  EXPECT_STREQ("object", KindName(Kind::kObject));
}

// Mutated documents never crash the parser, and the outcome does not depend
// on how the input is cut into chunks.
TEST(ValueTest, MutatedInputsGiveTheSameOutcomeWholeOrStreamed) {
  const std::string kSeeds[] = {
      R"({"message":"h\u00e9llo \uD83D\uDE00","n":[1,-2.5e3,true,null,{}]})",
      "[\"\xC3\xA9\xF0\x9F\x98\x80\",{\"a\":{\"b\":[[[]]]}},\"\\ud800\\udc00\"]",
  };
  // Mostly bytes with a meaning in JSON, plus a control character and stray UTF-8 bytes, so that
  // edits often hit structure, escapes or encoding.
  const char kBytes[] = "{}[]\",:\\u0123456789abcdefABCDEF-+.eE tfnrl\n\x01\x80\xC3\xE2\xF0\xFF";
  // A fixed seed repeats the same documents on each run, so a failure can be reproduced.
  std::mt19937 rng(42);
  for (int round = 0; round < 20000; ++round) {
    std::string s = kSeeds[rng() % 2];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t at = rng() % s.size();
      char b = kBytes[rng() % (sizeof kBytes - 1)];
      // Replaces a byte, inserts one before it or removes it, so the text can keep its length,
      // grow or shrink.
      switch (rng() % 3) {
        case 0: s[at] = b; break;
        case 1: s.insert(s.begin() + at, b); break;
        default: s.erase(at, 1);
      }
    }
    std::string whole = Outcome(ParseWhole(s));
    std::string first = First(s);
    ASSERT_EQ(first, First(s, 1 + rng() % 5)) << s;
    // Looks for the prefix at position 0 only. When ParseWhole fails there is nothing to compare,
    // since ParseFirst may rightly accept a valid value that has other text after it.
    if (whole.rfind("error: ", 0) != 0) {
      ASSERT_EQ(whole, first) << s;
    }
  }
}

}  // namespace
}  // namespace parley::json
