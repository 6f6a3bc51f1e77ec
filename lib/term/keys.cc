/*
 * A key press is decoded from its first byte, and only ESC makes the reader look further. That
 * next byte is waited for, so a lone ESC yields nothing until more input or its end arrives.
 */
#include "lib/term/keys.h"

#include <istream>

namespace term {
namespace {

constexpr int kEscape = 0x1b;

KeyPress fromByte(int c) {
  switch (c) {
    case std::char_traits<char>::eof():
      return {Key::Closed};
    case '\r':
    case '\n':
      return {Key::Enter};
    case 0x7f:
    case 0x08:
      return {Key::Backspace};
    case 0x15:
      return {Key::ClearLine};
    case 0x10:
      return {Key::Up};
    case 0x0e:
      return {Key::Down};
    case 0x03:
      return {Key::Interrupt};
    case 0x04:
      return {Key::EndOfFile};
  }
  // End of input is negative and must be caught above, or it would land here. Bytes from 0x80 up
  // arrive as positive values and pass as characters.
  if (c < 0x20) return {Key::Other};
  return {Key::Char, static_cast<char>(c)};
}

}  // namespace

KeyPress readKey(std::istream& in) {
  int c = in.get();
  if (c != kEscape) return fromByte(c);
  int next = in.get();
  if (next == 'O') {
    int final = in.get();
    if (final == 'A') return {Key::Up};
    if (final == 'B') return {Key::Down};
    return {final == std::char_traits<char>::eof() ? Key::Closed : Key::Other};
  }
  if (next == kEscape) {
    // The second ESC may open a sequence of its own, so it is put back for the next call.
    in.unget();
    return {Key::Other};
  }
  if (next != '[') return fromByte(next);
  // Control sequence: parameter and intermediate bytes, then one final byte.
  for (;;) {
    int b = in.get();
    if (b == std::char_traits<char>::eof()) return {Key::Closed};
    // Parameters lie below this range and are skipped: in ESC [1;5A the 'A' ends the sequence and
    // gives Up.
    if (b >= 0x40 && b <= 0x7e) {
      if (b == 'A') return {Key::Up};
      if (b == 'B') return {Key::Down};
      return {Key::Other};
    }
  }
}

}  // namespace term
