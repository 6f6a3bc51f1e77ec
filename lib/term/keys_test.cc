/*
 * Scripted bytes are read until the input closes, and the whole list of keys is compared, so a
 * sequence wrongly split into several presses shows up as extra entries.
 */
#include "lib/term/keys.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace term {
namespace {

// Only the kind of each key is kept, not its character. Closed ends the list without being added,
// which is why the cut-off sequence wants an empty one.
std::vector<Key> keysOf(const std::string& bytes) {
  std::istringstream in(bytes);
  std::vector<Key> keys;
  for (;;) {
    KeyPress k = readKey(in);
    if (k.key == Key::Closed) return keys;
    keys.push_back(k.key);
  }
}

TEST(ReadKey, SequencesAreOnePress) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Key> want;
  } cases[] = {
      {"arrows", "\x1b[A\x1b[B\x1b[C", {Key::Up, Key::Down, Key::Other}},
      {"application-mode arrows", "\x1bOA\x1bOB", {Key::Up, Key::Down}},
      {"modified arrow", "\x1b[1;5A", {Key::Up}},
      {"lone escape is dropped", "\x1bx", {Key::Char}},
      {"escape before a sequence", "\x1b\x1b[B", {Key::Other, Key::Down}},
      {"control keys",
       "\r\n\x7f\x08\x15\x03\x04\x10\x0e\x01",
       {Key::Enter, Key::Enter, Key::Backspace, Key::Backspace, Key::ClearLine, Key::Interrupt,
        Key::EndOfFile, Key::Up, Key::Down, Key::Other}},
      {"utf-8 bytes are characters", "\xc3\xa9", {Key::Char, Key::Char}},
      {"cut-off sequence", "\x1b[1;", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keysOf(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace term
