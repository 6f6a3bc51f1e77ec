#include "lib/term/prompts.h"

#include <fcntl.h>

#include <algorithm>
#include <istream>
#include <memory>
#include <ostream>

#include "lib/base/read.h"
#include "lib/term/keys.h"

namespace term {
namespace {

base::Error interrupted() { return base::Error("interrupted"); }
base::Error closedInput() { return base::Error("input is closed"); }
base::Error notATerminal() { return base::Error("input is not a terminal"); }

// How a prompt reads its console: key by key (a terminal in raw mode, or a
// test's scripted keys) or line by line (a pipe or a file).
struct Session {
  std::unique_ptr<RawMode> raw;
  bool keys = true;
};

base::Result<Session> open(const Console& c) {
  Session s;
  if (c.fd < 0) return s;
  // A closed standard input may be held by a descriptor open for writing only, so that no file
  // the program opens takes its number.
  int flags = fcntl(c.fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return base::fail(closedInput());
  if (!isTerminal(c.fd)) {
    s.keys = false;
    return s;
  }
  s.raw = TRY(RawMode::enter(c.fd));
  return s;
}

base::Error endOfInput() { return base::Error("end of input"); }

// How many entries a text prompt refuses before it gives up with the last refusal: an input
// that answers the same without end (`yes |`, a stuck key) must not keep it asking.
constexpr int kMaxAttempts = 3;

// The longest line a prompt reads from an input that is no terminal.
constexpr std::size_t kMaxAnswer = 64 << 10;

void popChar(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty()) text.pop_back();
}

// A label that ends in punctuation already separates itself from the entry.
std::string promptPrefix(std::string_view label) {
  if (!label.empty() && std::string_view(".:?>").find(label.back()) != std::string_view::npos)
    return std::string(label) + " ";
  return std::string(label) + ": ";
}

constexpr std::string_view kClearLine = "\r\x1b[2K";

void drawItems(std::ostream& out, std::span<const std::string> items, size_t cursor) {
  for (size_t i = 0; i < items.size(); i++)
    out << kClearLine << (i == cursor ? "> " : "  ") << items[i] << "\n";
}

// Reads a line on a console that is not a terminal. A last line without a
// line break counts; nothing at all is the end of input.
base::Result<std::string> readLine(std::istream& in) {
  std::string line;
  // An answer is a word or a name; an input without line ends (a device) is no answer.
  auto read = base::ReadLineAtMost(in, line, kMaxAnswer);
  if (!read) return base::fail(base::wrapf(read.error(), "read standard input: a line {}"));
  if (!*read) return base::fail(endOfInput());
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Key-by-key entry of one line; the echo, when on, is drawn after `prefix`.
base::Result<std::string> editLine(const Console& c, std::string_view prefix, std::string text,
                                   bool echo) {
  for (;;) {
    KeyPress k = readKey(c.in);
    switch (k.key) {
      case Key::Char:
        text += k.ch;
        if (echo) c.out << k.ch << std::flush;
        break;
      case Key::Backspace:
      case Key::ClearLine:
        if (k.key == Key::Backspace)
          popChar(text);
        else
          text.clear();
        if (echo) c.out << kClearLine << prefix << text << std::flush;
        break;
      case Key::Enter:
        return text;
      case Key::Interrupt:
        return base::fail(interrupted());
      case Key::EndOfFile:
        if (text.empty()) return base::fail(endOfInput());
        break;
      case Key::Closed:
        // Like a terminal's end of file: a partly typed line still counts.
        if (text.empty()) return base::fail(endOfInput());
        return text;
      default:
        break;
    }
  }
}

}  // namespace

base::Result<size_t> selectItem(const Console& c, std::string_view title,
                                std::span<const std::string> items, size_t cursor) {
  if (items.empty()) return base::failf("nothing to select");
  Session s = TRY(open(c));
  if (!s.keys) return base::fail(notATerminal());
  cursor = std::min(cursor, items.size() - 1);
  c.out << title << "\n";
  drawItems(c.out, items, cursor);
  c.out << std::flush;
  for (;;) {
    KeyPress k = readKey(c.in);
    size_t was = cursor;
    if (k.key == Key::Up || (k.key == Key::Char && k.ch == 'k')) {
      if (cursor > 0) cursor--;
    } else if (k.key == Key::Down || (k.key == Key::Char && k.ch == 'j')) {
      if (cursor + 1 < items.size()) cursor++;
    } else if (k.key == Key::Enter) {
      c.out << "\x1b[" << items.size() + 1 << "A\r\x1b[J" << title << " " << items[cursor] << "\n"
            << std::flush;
      return cursor;
    } else if (k.key == Key::Interrupt) {
      return base::fail(interrupted());
    } else if (k.key == Key::EndOfFile || k.key == Key::Closed) {
      return base::fail(endOfInput());
    }
    if (cursor != was) {
      c.out << "\x1b[" << items.size() << "A";
      drawItems(c.out, items, cursor);
      c.out << std::flush;
    }
  }
}

base::Result<std::string> promptText(const Console& c, const TextPrompt& prompt) {
  Session s = TRY(open(c));
  if (!s.keys && prompt.terminalOnly) return base::fail(notATerminal());
  std::string prefix = promptPrefix(prompt.label);
  std::string initial = prompt.initial;
  for (int attempt = 1;; ++attempt) {
    std::string text;
    if (s.keys) {
      c.out << prefix << initial << std::flush;
      auto line = editLine(c, prefix, initial, true);
      c.out << "\n" << std::flush;
      text = TRY(std::move(line));
    } else {
      c.out << prefix;
      if (!initial.empty()) c.out << "[" << initial << "] ";
      c.out << std::flush;
      auto line = readLine(c.in);
      c.out << "\n" << std::flush;
      text = TRY(std::move(line));
      if (text.empty()) text = initial;
    }
    if (!prompt.validate) return text;
    auto ok = prompt.validate(text);
    if (ok) return text;
    c.out << ok.error().text() << "\n" << std::flush;
    if (attempt == kMaxAttempts) return base::fail(std::move(ok).error());
    // A refused entry is typed afresh.
    initial.clear();
  }
}

base::Result<std::string> promptPassword(const Console& c, std::string_view label) {
  Session s = TRY(open(c));
  c.out << label << std::flush;
  auto line = s.keys ? editLine(c, label, "", false) : readLine(c.in);
  c.out << "\n" << std::flush;
  return line;
}

}  // namespace term
