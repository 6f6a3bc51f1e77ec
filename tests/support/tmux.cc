#include "tests/support/tmux.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace testsupport {
namespace {

std::string sh(const std::string& command) { return runProcess({"sh", "-c", command}).out; }

// `word` as one shell word, whatever it holds.
std::string shellWord(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

bool haveTmux() { return !sh("command -v tmux").empty(); }

TmuxPane::TmuxPane(const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& argv, int columns, int rows) {
  // A server of its own for every pane: one that is still shutting down must
  // not take the next session.
  static int panes = 0;
  tmux_ = "tmux -L tovra-test-" + std::to_string(getpid()) + "-" + std::to_string(++panes) +
          " -f /dev/null";
  std::string script = dir_.path() + "/run.sh";
  {
    std::ofstream out(script);
    // Ctrl+C reaches the whole foreground group, this shell too: a caught
    // signal keeps it for the exit line (the program starts with the default
    // handling, which an ignored signal would not give it).
    out << "trap : INT\n";
    for (const auto& [name, value] : env)
      out << "export " << name << "=" << shellWord(value) << "\n";
    for (const std::string& word : argv) out << shellWord(word) << " ";
    out << "\necho \"[exit $?]\"\nsleep 600\n";
  }
  sh(tmux_ + " new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " " +
     shellWord("sh " + shellWord(script)));
}

TmuxPane::~TmuxPane() { sh(tmux_ + " kill-server"); }

void TmuxPane::keys(const std::string& names) { sh(tmux_ + " send-keys -t0 " + names); }

std::string TmuxPane::screen() const { return sh(tmux_ + " capture-pane -p -t0"); }

std::string TmuxPane::screenWithEscapes() const { return sh(tmux_ + " capture-pane -p -e -t0"); }

bool TmuxPane::shows(const std::string& text) const {
  for (int i = 0; i < 1200; i++) {
    if (screen().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace testsupport
