/*
 * Exercises quoting, UTF-8 decoding, snippets, unquoting and number parsing, mostly through tables
 * whose rows pair an input with its exact result. SCOPED_TRACE or a streamed message names the
 * failing row. Inputs sit on the edges of the accepted ranges, and each test is independent of the
 * others.
 */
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
  // The row with a NUL gives its length explicitly, because a string_view built from a plain
  // literal would stop at the NUL. Malformed UTF-8 is expected back byte by byte, so
  // "\xed\xa0\x80" becomes three escapes and not one.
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
    // Quote fixes the delimiter and the ASCII setting, so it can only be compared on rows that use
    // the same ones.
    if (c.quote == '"' && !c.asciiOnly) {
      EXPECT_EQ(Quote(c.in), c.want);
    }
  }
}

// These values are passed in directly because DecodeRune cannot return them: it reports surrogates
// and values past U+10FFFF as U+FFFD.
TEST(Quote, EscapedRuneOutOfRangeReadsAsReplacement) {
  std::string out;
  AppendEscapedRune(out, 0xd800, '\'', true);
  AppendEscapedRune(out, 0x110000, '\'', true);
  EXPECT_EQ(out, "\\ufffd\\ufffd");
}

TEST(UTF8, DecodeAndLength) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  };
  // Several invalid rows lie just outside a permitted range: e0 9f bf would be an overlong U+07FF,
  // f0 8f bf bf an overlong U+FFFF, ed bf bf the surrogate U+DFFF, and f4 90 80 80 the value
  // 0x110000. The last two rows are cut short, one by the end of the text and one by a letter.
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
    // The row with a real U+FFFD has size 3 and must count as valid, so the rune alone cannot
    // decide.
    bool valid = !(c.rune == 0xfffd && c.size == 1);
    EXPECT_EQ(ValidLength(c.in), valid ? static_cast<int>(c.size) : 0);
  }
  EXPECT_EQ(ValidLength(""), 0);
  // Nine bytes make five code points: g, r, a two-byte letter, one invalid byte and a four-byte
  // emoji.
  EXPECT_EQ(RuneCount("gr\u00fc\xff\U0001f600"), 5u);
}

TEST(UTF8, AppendRoundTripsAndReplacesWhatCannotBeEncoded) {
  std::string out;
  // The values sit at the edges of the encoded lengths: 0x7ff is the last of two bytes, 0xffff the
  // last of three, 0x10000 the first of four and 0x10ffff the last of all.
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
  // A properly encoded U+FFFD is ordinary text and must not be mistaken for the decoder's error
  // value.
  EXPECT_TRUE(CanBackquote("\ufffd"));
}

TEST(Quote, ControlBytes) {
  EXPECT_EQ(QuoteControlBytes("1d"), "\"1d\"");
  // The explicit length 6 keeps the trailing NUL. The newline comes out as \x0a because this
  // function has no named escapes.
  EXPECT_EQ(QuoteControlBytes(std::string_view("a\"\\\n\x7f\0", 6)), R"("a\"\\\x0a\x7f\x00")");
  EXPECT_EQ(QuoteControlBytes("\xc2\xb5s\xff"), "\"\xc2\xb5s\xff\"");  // other bytes kept
}

TEST(Snippet, BoundedTextOrItsSize) {
  // After 511 letters a two-byte character occupies offsets 511 and 512, so a cut at 512 would
  // split it; the whole body with its final "z" has 514 bytes.
  const std::string a511(511, 'a');
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", ""},
      {" \r\n\t", ""},
      {"\n  bad gateway\r\n", "bad gateway"},
      // On one line: the body cannot start a line of the message it stands in.
      {"two\nlines\tand a tab\r\nError: forged", "two\\nlines\\tand a tab\\r\\nError: forged"},
      {std::string(512, 'b'), std::string(512, 'b')},
      {std::string(600, 'b'), std::string(512, 'b') + "... (600 bytes in all)"},
      // A character across the cut is left out whole.
      {a511 + "\u00e9" + "z", a511 + "... (514 bytes in all)"},
      {"ok\x1b[2J", "6 bytes that are not text"},
      {std::string("\x00\x01\xff", 3), "3 bytes that are not text"},
  };
  for (const Case& c : cases) {
    // Only the start of the body goes into the trace, since some rows are hundreds of bytes long.
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(Snippet(c.body), c.want);
  }
}

TEST(Unquote, Table) {
  struct Case {
    std::string_view lit;
    bool ok;
    std::string_view want;
  };
  const Case cases[] = {
      {R"("plain")", true, "plain"},
      {R"("\a\b\f\n\r\t\v\\\"")", true, "\a\b\f\n\r\t\v\\\""},
      {R"("\x41\101\u65e5\U0001F600")", true, "AA\u65e5\U0001f600"},
      {R"("\xff")", true, "\xff"},  // \x is a byte, not a code point
      {"`raw\\n\r\nline`", true, "raw\\n\nline"},
      {R"("\'")", false, ""},  // the other quote is no escape here
      {R"("\q")", false, ""},
      {R"("\400")", false, ""},
      {R"("\ud800")", false, ""},
      {R"("\U00110000")", false, ""},
      {R"("\x4")", false, ""},
      {R"("a"b")", false, ""},
      {R"(")", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Unquote(c.lit, out), c.ok) << c.lit;
    // The output is checked only on success, because a failed call can leave a partial result:
    // "a"b" fails after the letter a has been appended.
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.lit;
    }
  }
  // UnquoteChar reads the body of a literal, so no delimiters surround this text. With the single
  // quote as delimiter \' is a valid escape, and i stops at 2, before the x.
  std::string_view s = R"(\'x)";
  std::size_t i = 0;
  char32_t r;
  bool multibyte;
  ASSERT_TRUE(UnquoteChar(s, i, '\'', r, multibyte));
  EXPECT_EQ(r, U'\'');
  EXPECT_EQ(i, 2u);
}

TEST(ParseUint, Table) {
  struct Case {
    std::string_view in;
    bool ok;
    std::uint64_t want;
  };
  // The two twenty-digit rows are the largest 64-bit value and one more, which must be refused and
  // not wrap to 0.
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"1_000", true, 1000},
      {"0x1F", true, 31},
      {"0x_1f", true, 31},
      {"0o17", true, 15},
      {"017", true, 15},
      {"0b101", true, 5},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"0x", false, 0},
      {"08", false, 0},
      {"1__0", false, 0},
      {"_1", false, 0},
      {"1_", false, 0},
      {"-1", false, 0},
      {"1.5", false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value that no row expects, so the row for "0" passes only if the parser really
    // writes its result.
    std::uint64_t got = 7;
    EXPECT_EQ(ParseUint(c.in, got), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
  // A sign is allowed here, although ParseUint refuses "-1".
  EXPECT_TRUE(UnderscoreOK("-0x_1_f"));
  EXPECT_FALSE(UnderscoreOK("+1__0"));
}

}  // namespace
}  // namespace strconv
