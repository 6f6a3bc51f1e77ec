/*
 * Checks the printing functions against fixed expected texts. The table tests build their operands
 * with four short helpers, run the function on each row and compare the whole result, in-band
 * error texts included. The functions append to the string they are given, so each call here must
 * start from an empty one. A new case needs just a new row, not a change to a loop.
 */
#include "lib/gotemplate/gofmt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace gotemplate {
namespace {

Value I(std::int64_t i) { return Value::OfInt(i); }
Value F(double f) { return Value::OfFloat(f); }
// Takes a std::string so that text with zero bytes keeps its length: the row with "\x00\x7f\xff"
// passes three bytes this way, where a plain char pointer would end at the first.
Value S(std::string s) { return Value::OfString(std::move(s)); }
// parse throws on malformed JSON, so a mistyped literal in a row shows up as an exception and not
// as a wrong text.
Value J(const char* json) { return Value::OfJSON(nlohmann::json::parse(json)); }

// One row: the operands for format, and the complete output wanted, padding included.
struct SprintfCase {
  const char* format;
  std::vector<Value> args;
  std::string want;
};

// Rows worth tracing before a rule is changed: "%6.2v" of 3.14159 keeps two significant digits,
// 3.1, and pads to six columns; "%#08x" of 255 pads the digits to eight and puts 0x in front, ten
// characters in all; "%.0f" turns the exact ties 2.5 and 3.5 into 2 and 4. String widths and
// precisions count code points, not bytes, so "%5s" of two Japanese characters gets three blanks.
TEST(Sprintf, Verbs) {
  const SprintfCase cases[] = {
      // %v of each kind
      {"%v", {I(42)}, "42"},
      {"%v", {F(3.0)}, "3"},
      {"%v", {F(2.5)}, "2.5"},
      {"%v", {F(123456)}, "123456"},
      {"%v", {F(1e6)}, "1e+06"},
      {"%v", {F(1234567)}, "1.234567e+06"},
      {"%v", {F(0.0001)}, "0.0001"},
      {"%v", {F(0.00001)}, "1e-05"},
      {"%v", {F(0.1 + 0.2)}, "0.30000000000000004"},
      {"%v", {F(-0.0)}, "-0"},
      {"%v", {F(1.0 / 0.0)}, "+Inf"},
      {"%v", {Value::OfBool(true)}, "true"},
      {"%v", {S("s")}, "s"},
      {"%v", {Value::Nil()}, "<nil>"},
      {"%v", {Value()}, "<nil>"},
      {"%v", {Value::OfUint(18446744073709551615u)}, "18446744073709551615"},
      // integers
      {"%d", {I(42)}, "42"},
      {"%5d|%-5d|", {I(42), I(42)}, "   42|42   |"},
      {"%05d", {I(-42)}, "-0042"},
      {"%+d % d", {I(42), I(42)}, "+42  42"},
      {"%x %X %#x %x", {I(255), I(255), I(255), I(-255)}, "ff FF 0xff -ff"},
      {"%o %#o %O %b %#b", {I(8), I(8), I(8), I(5), I(5)}, "10 010 0o10 101 0b101"},
      {"%c%c", {I(65), I(0x65e5)}, "A日"},
      {"%q", {I(65)}, "'A'"},
      {"%U %#U", {I(0x1F600), I(65)}, "U+1F600 U+0041 'A'"},
      {"%.3d|%.0d|%8.3d", {I(7), I(0), I(7)}, "007||     007"},
      {"%#08x", {I(255)}, "0x000000ff"},
      // floats
      {"%f %.2f", {F(3.14159), F(3.14159)}, "3.141590 3.14"},
      {"%8.3f|%-8.2f|", {F(3.14159), F(3.14159)}, "   3.142|3.14    |"},
      {"%08.3f %+.1f", {F(-3.14159), F(2.0)}, "-003.142 +2.0"},
      {"%.0f %.0f %.2f", {F(2.5), F(3.5), F(1.005)}, "2 4 1.00"},
      {"%e %E %.2e",
       {F(1234.5678), F(1234.5678), F(1234.5678)},
       "1.234568e+03 1.234568E+03 1.23e+03"},
      {"%g %g %.3g", {F(1234.5678), F(1e21), F(1234.5678)}, "1234.5678 1e+21 1.23e+03"},
      {"%g %g %G", {F(100000), F(1000000), F(1e-10)}, "100000 1e+06 1E-10"},
      {"%#g %#.0f %.3g", {F(1.0), F(1.0), F(9.999)}, "1.00000 1. 10"},
      {"%6.2v", {F(3.14159)}, "   3.1"},
      {"%e", {F(0)}, "0.000000e+00"},
      {"%g", {F(5e-324)}, "5e-324"},
      {"%f", {F(1e20)}, "100000000000000000000.000000"},
      // strings
      {"%s|%10s|%-4s|", {S("x"), S("x"), S("x")}, "x|         x|x   |"},
      {"%.2s %.2s %5s", {S("hello"), S("日本語"), S("日本")}, "he 日本    日本"},
      {"%q", {S("a\"b\n")}, "\"a\\\"b\\n\""},
      {"%+q %#q %#q", {S("日本"), S("abc"), S("a`b")}, "\"\\u65e5\\u672c\" `abc` \"a`b\""},
      {"%q", {S(std::string("\x00\x7f\xff", 3))}, "\"\\x00\\x7f\\xff\""},
      {"%x % x %#x %X", {S("hi"), S("hi"), S("hi"), S("\xab")}, "6869 68 69 0x6869 AB"},
      {"%05s", {S("ab")}, "000ab"},
      // booleans
      {"%t|%5t|%v",
       {Value::OfBool(true), Value::OfBool(true), Value::OfBool(false)},
       "true| true|false"},
      // lists and maps, printed element by element with the same verb
      {"%v", {J(R"([1, "a", null, 2.5])")}, "[1 a <nil> 2.5]"},
      {"%d", {J("[1, 2]")}, "[1 2]"},
      {"%s", {J(R"(["a", 1])")}, "[a %!s(int=1)]"},
      {"%v", {J(R"({"b": 1, "a": [1, 2], "c": {}})")}, "map[a:[1 2] b:1 c:map[]]"},
      {"%q", {J(R"({"k": ["a"]})")}, "map[\"k\":[\"a\"]]"},
      {"%3v", {J("[1, 2]")}, "[  1   2]"},
      {"%#v %#v %#v",
       {J(R"({"a": 1})"), J(R"(["x", 1, null])"), S("x")},
       "map[string]interface {}{\"a\":1} []interface {}{\"x\", 1, interface {}(nil)} \"x\""},
      {"%T %T %T %T %T %T",
       {I(1), F(1), S(""), J("[]"), J("{}"), Value::Nil()},
       "int float64 string []interface {} map[string]interface {} <nil>"},
      // errors written into the text
      {"%d", {S("x")}, "%!d(string=x)"},
      {"%z", {I(1)}, "%!z(int=1)"},
      {"%t", {I(1)}, "%!t(int=1)"},
      {"%f", {I(3)}, "%!f(int=3)"},
      {"%5d", {S("x")}, "%!d(string=    x)"},
      {"%d", {}, "%!d(MISSING)"},
      {"%d %d", {I(1)}, "1 %!d(MISSING)"},
      {"hi", {I(1)}, "hi%!(EXTRA int=1)"},
      {"%d", {I(1), S("a"), Value::Nil()}, "1%!(EXTRA string=a, <nil>)"},
      {"%", {}, "%!(NOVERB)"},
      {"%s %d", {Value::Nil(), Value::Nil()}, "%!s(<nil>) %!d(<nil>)"},
      {"%% %5%", {}, "% %"},
      {"%[2]d %[1]d", {I(1), I(2)}, "2 1"},
      {"%[3]d", {I(1)}, "%!d(BADINDEX)"},
      {"%[x]d", {I(1)}, "%!d(BADINDEX)"},
      {"%*d|%-*d|", {I(5), I(42), I(4), I(1)}, "   42|1   |"},
      {"%*d", {S("x"), I(1)}, "%!(BADWIDTH)1"},
      {"%.*f", {I(2), F(3.14159)}, "3.14"},
      {"%.*d", {I(-1), I(1)}, "%!(BADPREC)1"},
      // Widths and precisions beyond a million are refused, not honoured.
      {"%10000000d", {I(1)}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%.10000000f", {F(1)}, "%!(NOVERB)%!(EXTRA float64=1)"},
      {"%*d", {I(10000000), I(1)}, "%!(BADWIDTH)1"},
  };
  for (const SprintfCase& c : cases) {
    // Names the failing row by its format, since EXPECT_EQ goes on to the next row after a
    // mismatch.
    SCOPED_TRACE(c.format);
    std::string out;
    sprintf(out, c.format, c.args);
    EXPECT_EQ(out, c.want);
  }
}

// Just under the limit the padding is really written: 999998 blanks and the digit 1. The refusal
// of 10000000 is covered by rows of the Verbs test.
TEST(Sprintf, LargeWidthIsHonouredUpToTheCap) {
  std::string out;
  Value args[] = {I(1)};
  sprintf(out, "%999999d", args);
  EXPECT_EQ(out.size(), 999999u);
}

// For 1, 2, "a" sprint gives "1 2a", with a blank only between the two numbers, while sprintln
// gives "1 2 a" and a line end. Without operands sprint writes nothing and sprintln still ends the
// line.
TEST(Sprint, BlanksBetweenNonStrings) {
  struct {
    std::vector<Value> args;
    std::string print, println;
  } cases[] = {
      {{I(1), I(2)}, "1 2", "1 2\n"},
      {{S("a"), S("b")}, "ab", "a b\n"},
      {{S("a"), I(1), S("b")}, "a1b", "a 1 b\n"},
      {{I(1), I(2), S("a")}, "1 2a", "1 2 a\n"},
      {{Value::Nil(), Value::Nil()}, "<nil> <nil>", "<nil> <nil>\n"},
      {{}, "", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.print);
    std::string out;
    sprint(out, c.args);
    EXPECT_EQ(out, c.print);
    out.clear();
    sprintln(out, c.args);
    EXPECT_EQ(out, c.println);
  }
}

// The no-break space U+00A0 is escaped because it is not printable, while é, also outside ASCII,
// is kept. In the last line a backslash and a quote, two characters, grow to four between the
// outer quotes.
TEST(Quote, Escapes) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("tab\there\a\x01\u00a0é"), "\"tab\\there\\a\\x01\\u00a0é\"");
  EXPECT_EQ(quote("\\\""), "\"\\\\\\\"\"");
}

}  // namespace
}  // namespace gotemplate
