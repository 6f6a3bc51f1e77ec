#include "lib/strconv/strconv.h"

#include <gtest/gtest.h>

namespace strconv {
namespace {

TEST(Quote, Table) {
  struct Case {
    const char* name;
    std::string_view in;
    char quote;
    bool asciiOnly;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", "plain", '"', false, "\"plain\""},
      {"named escapes", "\a\b\f\n\r\t\v", '"', false, "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"delimiter and backslash", "a\"b\\c'", '"', false, "\"a\\\"b\\\\c'\""},
      {"other controls as \\x", std::string_view("\x01\x7f\0", 3), '"', false,
       "\"\\x01\\x7f\\x00\""},
      {"printable non-ASCII kept", "grüß €😀", '"', false, "\"grüß €😀\""},
      {"C1 control and no-break space", "\u0085\u00a0\u00ad", '"', false,
       "\"\\u0085\\u00a0\\u00ad\""},
      {"spaces and format characters", "\u2002\u200b\u2028\u202f\u2060\u3000\ufeff", '"', false,
       "\"\\u2002\\u200b\\u2028\\u202f\\u2060\\u3000\\ufeff\""},
      {"non-characters", "\ufdd0\ufdef\ufffe\uffff\U0001fffe\U0010ffff", '"', false,
       "\"\\ufdd0\\ufdef\\ufffe\\uffff\\U0001fffe\\U0010ffff\""},
      {"private use", "\ue000\U000f0000", '"', false, "\"\\ue000\\U000f0000\""},
      {"tag character escaped, variation selector kept", "\U000e0001\U000e0100", '"', false,
       "\"\\U000e0001\U000e0100\""},
      {"replacement character itself is printable", "\ufffd", '"', false, "\"\ufffd\""},
      {"invalid byte", "a\xffz", '"', false, "\"a\\xffz\""},
      {"truncated sequence", "\xe2\x82", '"', false, "\"\\xe2\\x82\""},
      {"overlong form", "\xc0\xaf", '"', false, "\"\\xc0\\xaf\""},
      {"encoded surrogate", "\xed\xa0\x80", '"', false, "\"\\xed\\xa0\\x80\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", '"', false, "\"\\xf4\\x90\\x80\\x80\""},
      {"ASCII only", "é😀\u00a0", '"', true, "\"\\u00e9\\U0001f600\\u00a0\""},
      {"single quotes", "'\"", '\'', false, "'\\'\"'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteWith(c.in, c.quote, c.asciiOnly), c.want);
    if (c.quote == '"' && !c.asciiOnly) {
      EXPECT_EQ(Quote(c.in), c.want);
    }
  }
}

TEST(Quote, EscapedRuneOutOfRangeReadsAsReplacement) {
  std::string out;
  AppendEscapedRune(out, 0xd800, '\'', true);
  AppendEscapedRune(out, 0x110000, '\'', true);
  EXPECT_EQ(out, "\\ufffd\\ufffd");
}

TEST(Utf8, DecodeAndLength) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\u00e9x", 0xe9, 2},
      {"\u20ac", 0x20ac, 3},
      {"\U0010ffff", 0x10ffff, 4},
      {"\ufffd", 0xfffd, 3},
      {"\x80", 0xfffd, 1},
      {"\xc1\xbf", 0xfffd, 1},
      {"\xe0\x9f\xbf", 0xfffd, 1},
      {"\xed\xbf\xbf", 0xfffd, 1},
      {"\xf0\x8f\xbf\xbf", 0xfffd, 1},
      {"\xf4\x90\x80\x80", 0xfffd, 1},
      {"\xe2\x82", 0xfffd, 1},
      {"\xe2\x82z", 0xfffd, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    std::size_t size = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, size), c.rune);
    EXPECT_EQ(size, c.size);
    bool valid = !(c.rune == 0xfffd && c.size == 1);
    EXPECT_EQ(ValidLength(c.in), valid ? static_cast<int>(c.size) : 0);
  }
  EXPECT_EQ(ValidLength(""), 0);
  EXPECT_EQ(RuneCount("gr\u00fc\xff\U0001f600"), 5u);
}

TEST(Utf8, AppendRoundTripsAndReplacesWhatCannotBeEncoded) {
  std::string out;
  for (char32_t r :
       {char32_t('a'), char32_t(0x7ff), char32_t(0xffff), char32_t(0x10000), char32_t(0x10ffff)}) {
    out.clear();
    AppendRune(out, r);
    std::size_t size;
    EXPECT_EQ(DecodeRune(out, 0, size), r);
    EXPECT_EQ(size, out.size());
  }
  out.clear();
  AppendRune(out, 0xdc00);
  AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\ufffd\ufffd");
}

TEST(Quote, CanBackquote) {
  EXPECT_TRUE(CanBackquote("tab\there \u00e9"));
  EXPECT_FALSE(CanBackquote("a`b"));
  EXPECT_FALSE(CanBackquote("line\nend"));
  EXPECT_FALSE(CanBackquote("\xff"));
  EXPECT_FALSE(CanBackquote("\ufeff"));
  EXPECT_TRUE(CanBackquote("\ufffd"));
}

}  // namespace
}  // namespace strconv
