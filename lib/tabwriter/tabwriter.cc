#include "lib/tabwriter/tabwriter.h"

#include <algorithm>

#include "lib/strconv/strconv.h"

namespace tabwriter {
namespace {

constexpr char kEscape = '\xff';

}  // namespace

Writer::Writer(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar)
    : out_(out),
      minwidth_(std::max(minwidth, 0)),
      tabwidth_(std::max(tabwidth, 0)),
      padding_(std::max(padding, 0)),
      padchar_(padchar) {
  reset();
}

void Writer::reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  escaped_ = false;
  nlines_ = 0;
  widths_.clear();
  // Always one open line to collect cells into.
  if (lines_.empty()) lines_.emplace_back();
  lines_[0].clear();
  nlines_ = 1;
}

void Writer::append(std::string_view text) {
  buf_.append(text);
  cell_.size += text.size();
}

void Writer::updateWidth() {
  cell_.width += static_cast<int>(strconv::RuneCount(std::string_view(buf_).substr(pos_)));
  pos_ = buf_.size();
}

size_t Writer::terminateCell(bool htab) {
  cell_.htab = htab;
  std::vector<Cell>& line = lines_[nlines_ - 1];
  line.push_back(cell_);
  cell_ = Cell{};
  return line.size();
}

void Writer::endEscape() {
  updateWidth();
  cell_.width -= 2;  // the two escape bytes take no room on the screen
  pos_ = buf_.size();
  escaped_ = false;
}

base::Result<void> Writer::Write(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char ch = text[i];
    if (escaped_) {
      if (ch == kEscape) {
        append(text.substr(n, i + 1 - n));
        n = i + 1;
        endEscape();
      }
      continue;
    }
    if (ch == '\t' || ch == '\v' || ch == '\n' || ch == '\f') {
      append(text.substr(n, i - n));
      updateWidth();
      n = i + 1;
      size_t ncells = terminateCell(ch == '\t');
      if (ch == '\n' || ch == '\f') {
        if (nlines_ == lines_.size()) lines_.emplace_back();
        lines_[nlines_].clear();
        nlines_++;
        // A line with a single cell takes no part in any column, so nothing
        // after it can change how the lines before it look.
        if (ch == '\f' || ncells == 1) {
          if (auto r = flushHeld(); !r) {
            return r;
          }
        }
      }
    } else if (ch == kEscape) {
      append(text.substr(n, i - n));
      updateWidth();
      n = i;  // the escape byte stays in the text
      escaped_ = true;
    }
  }
  append(text.substr(n));
  return {};
}

base::Result<void> Writer::Flush() { return flushHeld(); }

base::Result<void> Writer::flushHeld() {
  if (cell_.size > 0) {
    if (escaped_) endEscape();
    terminateCell(false);
  }
  format();
  reset();
  out_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
  pending_.clear();
  if (!out_) return base::failf("unable to write aligned output");
  return {};
}

// Lays out lines [0, nlines_). Each column block fixes the width of its column
// for the lines it spans, and the columns to its right are laid out within it.
// The recursion of that description runs on an explicit stack, because the
// number of columns comes from the text and may be large.
void Writer::format() {
  struct Frame {
    size_t line0;  // first line not yet written
    size_t cur;    // next line to look at
    size_t line1;  // end of the lines of this block
  };
  rpos_ = 0;
  widths_.clear();
  std::vector<Frame> stack{{0, 0, nlines_}};
  auto hasCell = [this](size_t line, size_t column) {
    // The last cell of a line is its trailing text, not a column cell.
    return column + 1 < lines_[line].size();
  };
  while (!stack.empty()) {
    Frame& f = stack.back();
    size_t column = stack.size() - 1;
    while (f.cur < f.line1 && !hasCell(f.cur, column)) f.cur++;
    if (f.cur >= f.line1) {
      writeLines(f.line0, f.line1);
      stack.pop_back();
      if (!stack.empty()) widths_.pop_back();
      continue;
    }
    writeLines(f.line0, f.cur);
    size_t begin = f.cur;
    int width = minwidth_;
    size_t end = begin;
    for (; end < f.line1 && hasCell(end, column); end++) {
      width = std::max(width, lines_[end][column].width + padding_);
    }
    // The line at `end` has no cell in this column; it is written later with
    // the rest of this block's lines.
    f.line0 = end;
    f.cur = end + 1;
    widths_.push_back(width);
    stack.push_back(Frame{begin, begin, end});
  }
}

void Writer::writeLines(size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; i++) {
    const std::vector<Cell>& line = lines_[i];
    for (size_t j = 0; j < line.size(); j++) {
      const Cell& c = line[j];
      if (c.size > 0) {
        pending_.append(buf_, rpos_, c.size);
        rpos_ += c.size;
      }
      if (j < widths_.size()) writePadding(c.width, widths_[j]);
    }
    if (i + 1 == nlines_) {
      // The last held line has no line end yet.
      pending_.append(buf_, rpos_, cell_.size);
      rpos_ += cell_.size;
    } else {
      pending_ += '\n';
    }
  }
}

void Writer::writePadding(int textw, int cellw) {
  if (padchar_ == '\t') {
    if (tabwidth_ == 0) return;  // tabs of no width cannot pad
    cellw = (cellw + tabwidth_ - 1) / tabwidth_ * tabwidth_;
    int n = cellw - textw;
    if (n > 0) pending_.append(static_cast<size_t>((n + tabwidth_ - 1) / tabwidth_), '\t');
    return;
  }
  if (cellw > textw) pending_.append(static_cast<size_t>(cellw - textw), padchar_);
}

}  // namespace tabwriter
