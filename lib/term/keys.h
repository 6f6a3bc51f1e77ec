// Key presses as a terminal in raw mode sends them.
#pragma once

#include <iosfwd>

namespace term {

enum class Key {
  Char,       // a printable byte, or a byte of a UTF-8 sequence
  Enter,      // CR or LF
  Backspace,  // DEL or Ctrl-H
  ClearLine,  // Ctrl-U
  Up,         // arrow, Ctrl-P
  Down,       // arrow, Ctrl-N
  Interrupt,  // Ctrl-C
  EndOfFile,  // Ctrl-D
  Closed,     // the input has no more bytes
  Other,      // any other control key or escape sequence
};

struct KeyPress {
  Key key;
  char ch = 0;  // for Key::Char
};

// Reads one key press from `in`. An escape sequence (ESC [ ... final byte, or
// ESC O x) is one press; a lone ESC before another key is dropped.
KeyPress readKey(std::istream& in);

}  // namespace term
