// Elastic tabstops: text whose cells end in tabs is held until the end of a
// block and then written with every column padded to its widest cell, so that
// tables line up without knowing their widths in advance.
//
// A cell is the text before a '\t' (or a '\v', a soft tab); the text after the
// last tab of a line belongs to no column and is written as it is. The cells in
// the same position of consecutive lines that all have a cell there form a
// column block. A line without a tab ends every block, so what comes after it
// is aligned afresh; a '\f' ends the line and the blocks too. Widths count
// UTF-8 code points. Text between two 0xff bytes is written unchanged and does
// not split cells; the two 0xff bytes count for no width.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace tabwriter {

class Writer {
 public:
  // Each column is at least `minwidth` wide and `padding` wider than its
  // widest cell. With `padchar` '\t' the padding is made of tabs that are
  // assumed `tabwidth` wide, so cells end on tab stops; with any other
  // character that character fills the space.
  Writer(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar);

  // Takes text in; lines are written to the stream only once their block is
  // known to be complete, so the output trails the input.
  base::Result<void> Write(std::string_view text);

  // Writes everything held, including an unfinished last line. The writer can
  // be used again afterwards.
  base::Result<void> Flush();

 private:
  struct Cell {
    size_t size = 0;  // bytes
    int width = 0;    // code points
    bool htab = false;
  };

  void reset();
  void append(std::string_view text);
  void updateWidth();
  size_t terminateCell(bool htab);
  void endEscape();
  void format();
  void writeLines(size_t line0, size_t line1);
  void writePadding(int textw, int cellw);
  base::Result<void> flushHeld();

  std::ostream& out_;
  int minwidth_;
  int tabwidth_;
  int padding_;
  char padchar_;

  std::string buf_;  // text of the held cells, in order
  size_t pos_ = 0;   // end of the text whose width is already counted
  Cell cell_;        // the cell being collected
  bool escaped_ = false;
  std::vector<std::vector<Cell>> lines_;
  size_t nlines_ = 0;        // lines in use; the rest keep their memory for reuse
  std::vector<int> widths_;  // widths of the column blocks being formatted
  std::string pending_;      // formatted output not yet handed to the stream
  size_t rpos_ = 0;          // read position in buf_ while formatting
};

}  // namespace tabwriter
