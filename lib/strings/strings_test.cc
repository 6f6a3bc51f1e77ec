/*
 * Each test is a table whose rows pair an input with the results wanted from several related
 * functions, so one loop checks them against the same text. Rows hold views of string literals,
 * which live as long as the program.
 */
#include "lib/strings/strings.h"

#include <gtest/gtest.h>

namespace strings {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(Case, Table) {
  struct Case {
    std::string_view in, lower, upper;
  };
  // The explicit length 3 keeps the zero byte and the letter after it in the view; from the bare
  // literal it would stop at the zero.
  const Case cases[] = {
      {"", "", ""},
      {"MiXeD-Case_09", "mixed-case_09", "MIXED-CASE_09"},
      {"grüß ÄÖ", "grüß ÄÖ", "GRüß ÄÖ"},  // bytes outside ASCII stay as they are
      {std::string_view("A\0b", 3), std::string_view("a\0b", 3), std::string_view("A\0B", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(Fold, Table) {
  struct Case {
    std::string_view a, b;
    bool equal, prefix;
  };
  // b is both the other operand and the prefix, so swapping the two header names changes prefix
  // but not equal.
  const Case cases[] = {
      {"Content-Type", "content-type", true, true},
      {"Content-Type", "content", false, true},
      {"content", "Content-Type", false, false},
      {"", "", true, true},
      {"abc", "", false, true},
      {"Ä", "ä", false, false},  // only ASCII letters fold
      {"[", "{", false, false},  // '[' is 'A' - 'a' + '{': no arithmetic fold
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(HasPrefixFold(c.a, c.b), c.prefix) << c.a << " / " << c.b;
  }
}

TEST(Trim, Table) {
  struct Case {
    std::string_view in, cutset, both, left, right;
  };
  // A cutset is a set of bytes in no order: "yx" strips "xy" from both ends of "xyaxy".
  const Case cases[] = {
      {"  a b  ", " ", "a b", "a b  ", "  a b"},
      {"", " ", "", "", ""},
      {"   ", " ", "", "", ""},
      {"\n\tx\r\n", " ", "\n\tx\r\n", "\n\tx\r\n", "\n\tx\r\n"},
      {"\n\nline\n", "\n", "line", "line\n", "\n\nline"},
      {"xyaxy", "yx", "a", "axy", "xya"},
      {"abc", "", "abc", "abc", "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.in, c.cutset), c.both) << c.in;
    EXPECT_EQ(TrimLeft(c.in, c.cutset), c.left) << c.in;
    EXPECT_EQ(TrimRight(c.in, c.cutset), c.right) << c.in;
  }
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r a \t\n\v\f\r "), "a");
  // A zero byte is not white space, so it stops the left trim and shields the space behind it.
  EXPECT_EQ(TrimSpace(std::string_view("\0 a", 3)), std::string_view("\0 a", 3));
  // A view into the argument, not a copy.
  std::string_view s = "  a  ";
  EXPECT_EQ(TrimSpace(s).data(), s.data() + 2);
}

TEST(Split, Table) {
  struct Case {
    std::string_view in, sep;
    Pieces split, after;
  };
  // The leftmost match wins: in "a---b--c" the first two dashes separate, and the third starts the
  // next piece, "-b".
  const Case cases[] = {
      {"", ",", {""}, {""}},
      {"a", ",", {"a"}, {"a"}},
      {"a,b,c", ",", {"a", "b", "c"}, {"a,", "b,", "c"}},
      {",a,,", ",", {"", "a", "", ""}, {",", "a,", ",", ""}},
      {"a---b--c", "--", {"a", "-b", "c"}, {"a--", "-b--", "c"}},
      {"abc", "", {"abc"}, {"abc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.in, c.sep), c.split) << c.in << " by " << c.sep;
    EXPECT_EQ(SplitAfter(c.in, c.sep), c.after) << c.in << " by " << c.sep;
    // The char overload can only express separators of one byte, so the "--" and empty rows skip
    // it.
    if (c.sep.size() == 1) {
      EXPECT_EQ(Split(c.in, c.sep[0]), c.split) << c.in;
    }
  }
}

}  // namespace
}  // namespace strings
