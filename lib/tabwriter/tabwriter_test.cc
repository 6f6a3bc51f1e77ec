/*
 * These tests feed text to a Writer over a string stream and compare the aligned output byte for
 * byte. The table covers layout, running each row once as a single write and once byte by byte.
 * The remaining tests cover when held lines are released, a very large number of columns, and a
 * stream that fails.
 */
#include "lib/tabwriter/tabwriter.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tabwriter {
namespace {

struct Case {
  const char* name;
  int minwidth, tabwidth, padding;
  char padchar;
  std::string in;
  std::string want;
};

// Feeds the input in pieces of chunk bytes, the last one possibly shorter, then flushes. chunk
// must be above zero or the loop would not advance. Empty input makes no Write call, so that row
// tests Flush alone.
std::string run(const Case& c, size_t chunk) {
  std::ostringstream out;
  Writer w(out, c.minwidth, c.tabwidth, c.padding, c.padchar);
  for (size_t i = 0; i < c.in.size(); i += chunk) {
    EXPECT_TRUE(w.Write(std::string_view(c.in).substr(i, chunk)).has_value());
  }
  EXPECT_TRUE(w.Flush().has_value());
  return out.str();
}

TEST(Writer, Table) {
  // A column is as wide as the larger of minwidth and its widest cell plus padding. With minwidth
  // 8 and padding 1, "c) foo" needs 6 + 1 = 7, so the column is 8 wide and two dots follow. The
  // "bar" after it gets no dots when it is the last cell of its line, but in "bar\t\n" an empty
  // cell follows, so it is padded with five.
  const Case cases[] = {
      {"empty", 8, 0, 1, '.', "", ""},
      {"escaped nothing", 8, 0, 1, '.', "\xff\xff", "\xff\xff"},
      {"escaped tab", 8, 0, 1, '.', "\xff\t\xff", "\xff\t\xff"},
      {"escaped lines", 8, 0, 1, '.', "\xff\"foo\t\n\tbar\"\xff", "\xff\"foo\t\n\tbar\"\xff"},
      {"unterminated escape", 8, 0, 1, '.', "abc\xff\tdef", "abc\xff\tdef"},
      {"empty lines", 8, 0, 1, '.', "\n\n\n", "\n\n\n"},
      {"no tabs", 8, 0, 1, '.', "a\nb\nc", "a\nb\nc"},
      {"lone tab on last line", 8, 0, 1, '.', "\t", ""},
      {"trailing text", 8, 0, 1, '.', "*\t*", "*.......*"},
      {"trailing text and newline", 8, 0, 1, '.', "*\t*\n", "*.......*\n"},
      {"last cell of unfinished line", 8, 0, 1, '.', "*\t*\t", "*.......*"},
      {"empty cell", 8, 0, 1, '.', "\t\n", "........\n"},
      {"plain text", 8, 0, 1, '.', "a) foo", "a) foo"},
      {"space padding", 8, 0, 1, ' ', "b) foo\tbar", "b) foo  bar"},
      {"two cells", 8, 0, 1, '.', "c) foo\tbar\t", "c) foo..bar"},
      {"two cells newline", 8, 0, 1, '.', "d) foo\tbar\n", "d) foo..bar\n"},
      {"terminated cells", 8, 0, 1, '.', "e) foo\tbar\t\n", "e) foo..bar.....\n"},
      {"text only", 8, 0, 1, '*', "Hello, world!\n", "Hello, world!\n"},
      {"no padding", 1, 0, 0, '.', "1\t2\t3\t4\n11\t222\t3333\t44444\n",
       "1.2..3...4\n11222333344444\n"},
      {"form feed ends blocks", 1, 0, 0, '.', "1\t2\t3\t4\f11\t222\t3333\t44444\n",
       "1234\n11222333344444\n"},
      {"minwidth", 5, 0, 0, '.', "1\t2\t3\t4\n", "1....2....3....4\n"},
      {"minwidth terminated", 5, 0, 0, '.', "1\t2\t3\t4\t\n", "1....2....3....4....\n"},
      {"code points", 8, 0, 1, '.', "本\tb\tc\naa\t本本本\tcccc\tddddd\naaa\tbbbb\n",
       "本.......b.......c\naa......本本本.....cccc....ddddd\naaa.....bbbb\n"},
      {"blocks", 4, 0, 1, '-',
       "4444\t日本語\t22\t1\t333\n999999999\t22\n7\t22\n\t\t\t88888888\n\n"
       "666666\t666666\t666666\t4444\n1\t1\t999999999\t0000000000\n",
       "4444------日本語-22--1---333\n999999999-22\n7---------22\n"
       "------------------88888888\n\n666666-666666-666666----4444\n"
       "1------1------999999999-0000000000\n"},
      {"blocks wide padding", 4, 0, 3, '.',
       "4444\t日本語\t22\t1\t333\n999999999\t22\n7\t22\n\t\t\t88888888\n\n"
       "666666\t666666\t666666\t4444\n1\t1\t999999999\t0000000000\n",
       "4444........日本語...22...1...333\n999999999...22\n7...........22\n"
       "....................88888888\n\n666666...666666...666666......4444\n"
       "1........1........999999999...0000000000\n"},
      {"empty column", 4, 0, 0, '.', "a\t\tb", "a.......b"},
      {"soft tabs", 4, 0, 0, '.', "a\v\vb", "a.......b"},
      {"tab padding", 100, 100, 0, '\t', "a\tb\t\td\na\tb\t\td\te\na\na\tb\tc\td\na\tb\tc\td\te\n",
       "a\tb\t\td\na\tb\t\td\te\na\na\tb\tc\td\na\tb\tc\td\te\n"},
      {"tabs without width", 0, 0, 0, '\t', "a\tb\n", "ab\n"},
      // The b's and the d's sit in the second cell of their lines but in
      // different columns: the tab-less third line ends the first block.
      {"elastic", 0, 0, 1, '.', "a\tb\tc\naa\tbb\tcc\naaa\t\naaaa\tdddd\teeee\n",
       "a....b..c\naa...bb.cc\naaa..\naaaa.dddd.eeee\n"},
      {"trailing tab aligns", 0, 0, 3, '-',
       "a\tb\taligned\t\naa\tbb\taligned\t\naaa\tbbb\tunaligned\naaaa\tbbbb\taligned\t\n",
       "a------b------aligned---\naa-----bb-----aligned---\naaa----bbb----unaligned\n"
       "aaaa---bbbb---aligned---\n"},
      {"table", 0, 0, 3, ' ', "NAME\tID\t\nfoo\t1\t\nlongername\t22\t\n",
       "NAME         ID   \nfoo          1    \nlongername   22   \n"},
      {"all empty cells", 0, 0, 3, ' ', "\ta\n\tb\n", "   a\n   b\n"},
      {"invalid utf-8 counts bytes", 0, 0, 1, '.', "\xe2\x28\xa1\tx\nab\tx\n",
       "\xe2\x28\xa1.x\nab..x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A chunk longer than the input gives a single write, and the + 1 keeps it above zero for the
    // empty row. Chunks of one byte also split escapes and UTF-8 sequences between writes.
    EXPECT_EQ(run(c, c.in.size() + 1), c.want);
    // Output may not depend on how the text was cut into writes.
    EXPECT_EQ(run(c, 1), c.want);
  }
}

TEST(Writer, HoldsLinesUntilBlockEnds) {
  std::ostringstream out;
  Writer w(out, 0, 0, 3, ' ');
  // The line has three cells, the last one empty, so its columns could still grow and nothing is
  // written yet.
  ASSERT_TRUE(w.Write("a\tb\t\n").has_value());
  EXPECT_EQ(out.str(), "");
  // The line without a tab has a single cell, which releases both finished lines; "c" stays held.
  // Each column is 1 + 3 = 4 wide.
  ASSERT_TRUE(w.Write("no tab here\nc\t").has_value());
  EXPECT_EQ(out.str(), "a   b   \nno tab here\n");
  ASSERT_TRUE(w.Flush().has_value());
  // "c" is the last cell of its line, so its tab yields no padding, and the flush adds no line
  // end. That is why the next text follows directly, as "cx".
  EXPECT_EQ(out.str(), "a   b   \nno tab here\nc");
  // Reusable after a flush.
  ASSERT_TRUE(w.Write("x\ty\t\n").has_value());
  ASSERT_TRUE(w.Flush().has_value());
  EXPECT_EQ(out.str(), "a   b   \nno tab here\ncx   y   \n");
}

// Each column opens a block nested in the one to its left, so the layout goes 200000 levels deep.
// Both lines have the same cells, and each column is 1 + 1 = 2 wide, giving "x " throughout.
TEST(Writer, ManyColumns) {
  std::string line;
  for (int i = 0; i < 200000; i++) line += "x\t";
  std::ostringstream out;
  Writer w(out, 0, 0, 1, ' ');
  ASSERT_TRUE(w.Write(line + "\n" + line + "\n").has_value());
  ASSERT_TRUE(w.Flush().has_value());
  std::string want;
  for (int i = 0; i < 200000; i++) want += "x ";
  EXPECT_EQ(out.str(), want + "\n" + want + "\n");
}

TEST(Writer, WriteErrorIsReported) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  Writer w(out, 0, 0, 3, ' ');
  // Write succeeds although the stream is already bad, because the line is only held; the failure
  // shows once Flush hands the text over.
  ASSERT_TRUE(w.Write("a\tb\t\n").has_value());
  auto r = w.Flush();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unable to write aligned output");
}

}  // namespace
}  // namespace tabwriter
