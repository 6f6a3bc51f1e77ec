// A program in a real terminal: a detached tmux pane on a server of its own,
// for tests of prompts that read the keyboard.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

// Whether tmux can be run here; a test that needs a terminal skips without it.
bool haveTmux();

class TmuxPane {
 public:
  // Runs `argv` in a new pane of `columns` x `rows`, with `env` exported over
  // the pane's own environment (which names the terminal). When the program
  // ends the pane shows "[exit N]" with its exit status and stays until the
  // pane is destroyed.
  TmuxPane(const std::map<std::string, std::string>& env, const std::vector<std::string>& argv,
           int columns = 120, int rows = 30);
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // Presses keys given by their tmux names, such as "Down Enter" or "C-c".
  void keys(const std::string& names);
  // What the pane shows now; tmux drops the blanks at the ends of lines.
  std::string screen() const;
  // The same with the colours and styles as escape sequences.
  std::string screenWithEscapes() const;
  // Whether `text` shows within a minute: a loaded machine can take long to draw, and only a
  // failing wait costs the whole of it.
  bool shows(const std::string& text) const;

 private:
  TempDir dir_;
  std::string tmux_;
};

}  // namespace testsupport
