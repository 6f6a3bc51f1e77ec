// Shell completion scripts for bash, zsh, fish and PowerShell.
//
// The scripts of zsh, fish and PowerShell hold no copy of the command tree: on
// each <TAB> they run the program as "PROG __complete WORD... CURRENT" (the words typed after the
// program name, the last one being the word under completion, possibly
// empty), which `Execute` answers without running any command: one candidate
// a line, "candidate\tdescription" (no description for "__completeNoDesc"),
// then a last line ":N" whose bits say kNoSpace and kNoFiles. Candidates are
// subcommands (an alias when no name fits), flags when the word begins with
// "-", inherited persistent flags included, and a positional argument's
// candidates from the command's completeArgs. Nothing offered for a flag's
// value or a positional argument lets the shell fall back to file names.
#pragma once

#include <iosfwd>

#include "lib/cmdline/command.h"

namespace cmdline {

constexpr int kNoSpace = 2;  // do not add a blank after the candidate
constexpr int kNoFiles = 4;  // offer no file names when there is no candidate

// For `source <(prog completion bash)` or /etc/bash_completion.d; works with
// and without the bash-completion package. No descriptions. The whole tree is
// in the script, which runs the program only for commands with completeArgs.
void WriteBashCompletion(Command& root, std::ostream& out);
// A #compdef file for $fpath, or sourced after compinit; with descriptions.
void WriteZshCompletion(const Command& root, std::ostream& out);
// For ~/.config/fish/completions/PROG.fish; with descriptions.
void WriteFishCompletion(const Command& root, std::ostream& out);
// For the PowerShell profile; no descriptions.
void WritePowerShellCompletion(const Command& root, std::ostream& out);

}  // namespace cmdline
