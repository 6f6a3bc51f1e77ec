/*
 * Checks the JSON writer and parser against exact bytes: what gets escaped, what a parse followed
 * by a compact write gives back, and the full text of parse errors. Writer is driven call by call
 * in the first tests, while the round trips reach it through compact on a parsed Value. The tests
 * after those pin the two limits of parse, nesting depth and value count, each with input just
 * inside and just outside the bound.
 */
#include "lib/k8s/json_value.h"

#include <gtest/gtest.h>

namespace k8s::json {
namespace {

// A fresh Writer has first_ set, so string() puts no comma in front and the result is the quoted
// literal alone.
std::string written(std::string_view s) {
  Writer w;
  w.string(s);
  return w.take();
}

TEST(JSONWriter, EscapesLikeThePlatformsEncoder) {
  // The invalid byte case splits its literal because "\xffb" would be read as one longer hex
  // escape.
  struct Case {
    const char* name;
    // A std::string, since the nul case holds a zero byte that survives only through the explicit
    // length 3.
    std::string in;
    std::string want;
  } cases[] = {
      {"html characters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"controls", std::string("\x01\b\f\n\r\t\x1f", 7), R"("\u0001\b\f\n\r\t\u001f")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"valid multi-byte text stays raw", "é日😀", "\"é日😀\""},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence, one replacement per byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.in), c.want);
  }
}

TEST(JSONWriter, CompactObjectsAndArrays) {
  Writer w;
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.integer(1);
  w.integer(-20);
  w.beginObject();
  // endObject clears first_ even when the object had no members, so a further array item would
  // still get its comma.
  w.endObject();
  w.endArray();
  w.key("b");
  w.null();
  w.key("c");
  w.boolean(false);
  w.endObject();
  EXPECT_EQ(w.take(), R"({"a":[1,-20,{}],"b":null,"c":false})");
}

// Numbers are compared as written: going through a double would turn 1.50 into 1.5 and 1e3 into
// 1000.
TEST(JSONParse, RoundTripKeepsNumberLiteralsAndMemberOrder) {
  std::string doc =
      R"({"z":1.50,"a":[1e3,-0,0.25E-2],"m":{"":true,"x":null},"s":"\u00e9\ud83d\ude00"})";
  auto v = parse(doc);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(compact(*v), R"({"z":1.50,"a":[1e3,-0,0.25E-2],"m":{"":true,"x":null},"s":"é😀"})");
  EXPECT_EQ(compact(*parse(" [ 1 , { } ,\n\t\"\\/\" ] ")), R"([1,{},"/"])");
}

TEST(JSONParse, LoneSurrogateEscapesReadAsReplacement) {
  EXPECT_EQ(parse(R"("\ud800x")")->text, "\uFFFDx");
  // The low half comes first and pairs with nothing; the high half is followed by an ordinary
  // escape, which must still be read as "A" and not be swallowed with it.
  EXPECT_EQ(parse(R"("\udc00\ud800\u0041")")->text, "\uFFFD\uFFFDA");
}

TEST(JSONParse, ErrorsNameTheProblemAndOffset) {
  // Offsets count bytes from 0, so in "[1,]" the bracket is at 3; running out of input gives no
  // offset. "01" fails as trailing data because the number ends after its leading zero. A stray
  // byte outside a string is shown as the code point of the same value, \xe9 as U+00E9.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair at offset 7"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"{} x", "invalid character 'x' after top-level value at offset 3"},
      {"nul1", "invalid character '1' in literal null (expecting 'l') at offset 3"},
      {"-a", "invalid character 'a' in numeric literal at offset 1"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal at offset 2"},
      {"\"\\q\"", "invalid character 'q' in string escape code at offset 2"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"\"a\xff\"", "invalid UTF-8 in string literal at offset 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string literal at offset 1"},
      {"'a'", "invalid character '\\'' looking for beginning of value at offset 0"},
      {"\\", "invalid character '\\\\' looking for beginning of value at offset 0"},
      {"\n}", "invalid character '}' looking for beginning of value at offset 1"},
      {"\xe9", "invalid character '\xc3\xa9' looking for beginning of value at offset 0"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parse(c.in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.want);
  }
}

TEST(JSONParse, NestingIsBounded) {
  // nested(2) gives "[[]]". With 1001 levels the first bracket too many is the one at offset 1000,
  // counting from 0.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(1000)));
  auto deep = parse(nested(1001));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "nesting deeper than 1000 levels at offset 1000");
  // A document far deeper than the limit fails just as quickly, without using the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

}  // namespace
}  // namespace k8s::json

namespace k8s::json {
namespace {

// Each value costs far more parsed than as text; a document of many small values is refused
// at the bound, wherever they sit.
TEST(JSONParse, ValuesAreBounded) {
  // Containers count as values and keys do not: "[0,1,2]" is one array and three numbers, exactly
  // the 4 allowed. In the fourth case the object, 0, the array and 1 use up the bound, so the 2 at
  // offset 14 is refused.
  struct Case {
    const char* in;
    std::string want;  // empty: parsed
  } cases[] = {
      {"[0,1,2]", ""},
      {R"({"a":0,"b":[1]})", ""},
      {"[0,1,2,3]", "more than 4 values at offset 7"},
      {R"({"a":0,"b":[1,2]})", "more than 4 values at offset 14"},
      {"[[[[[]]]]]", "more than 4 values at offset 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parse(c.in, 4);
    if (c.want.empty()) {
      EXPECT_TRUE(v) << v.error().text();
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.want);
  }

  // A reply within its size limit of nothing but zeros, as the resource API's reader gets it.
  std::string zeros = "{\"items\":[],\"x\":[";
  // The zeros alone reach the bound; the outer object and the two arrays push the total three past
  // it.
  for (std::size_t i = 0; i < kMaxValues; ++i) zeros += "0,";
  // Turns the last comma into the closing bracket, so the document is well formed and only the
  // count can refuse it.
  zeros.back() = ']';
  zeros += '}';
  auto refused = parse(zeros);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("more than 2097152 values at offset "))
      << refused.error().text();
}

}  // namespace
}  // namespace k8s::json
