// The prompts of an interactive command-line program: a selection list, a
// text prompt and password entry. Each one takes over the console until the
// user answers, and fails with a short reason ("interrupted", "end of input",
// "input is not a terminal", "input is closed") that the caller shows. An input
// descriptor that is closed, or open for writing only, is a closed input.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/term/console.h"

namespace term {

// Draws `title` and `items`, lets the user move with the arrow keys (or k/j,
// Ctrl-P/Ctrl-N) from `cursor` and choose with Enter, and returns the chosen
// index. The list is then replaced by the title and the choice on one line.
// A console whose input is a pipe or a file cannot show a list: refused.
base::Result<size_t> selectItem(const Console& c, std::string_view title,
                                std::span<const std::string> items, size_t cursor = 0);

struct TextPrompt {
  std::string label{};
  // Put in front of the cursor for the user to edit; with line-by-line input,
  // taken when the user enters an empty line.
  std::string initial{};
  // A refused entry shows the error's text and the user is asked again, twice at most: the
  // third refusal fails the prompt with its error.
  std::function<base::Result<void>(std::string_view)> validate{};
  // An answer only a person at the terminal may give (a confirmation): a console whose input
  // is a pipe or a file is refused, as a selection list refuses it.
  bool terminalOnly = false;
};

// Reads one line of text, echoed as it is typed.
base::Result<std::string> promptText(const Console& c, const TextPrompt& prompt);

// Writes `label` as given, reads one line without showing it, then writes a
// line break.
base::Result<std::string> promptPassword(const Console& c, std::string_view label);

}  // namespace term
