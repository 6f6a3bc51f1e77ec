// Internals shared by the files of this library; not for its users.
#pragma once

#include <optional>

#include "lib/cmdline/command.h"

namespace cmdline {

// How many of the words after the flag word `word` it takes as its value: 0
// or 1. Words that are not flags, and unknown flags, take none.
int flagValueWords(std::span<Flag* const> flags, std::string_view word);

struct Executor {
  struct Found {
    Command* command;
    Args rest;                         // the command line without the words that named commands
    std::optional<base::Error> error;  // an unknown subcommand
  };
  // The command named by the leading non-flag words of `args`; records the
  // words in calledAs_.
  static Found find(Command& root, const Args& args);
  static std::vector<Flag*> allFlags(Command& cmd) { return cmd.allFlags(); }
  static void ensureHelpFlag(Command& cmd) { cmd.ensureHelpFlag(); }
  static bool isHelpCommand(const Command& cmd) { return cmd.isHelpCommand_; }
  static void markHelpCommand(Command& cmd) { cmd.isHelpCommand_ = true; }
  // Adds the `help` command to a root with subcommands, once.
  static void addHelpCommand(Command& root);
  // The subcommands in name order.
  static std::vector<Command*> sorted(const Command& cmd);
  // Answers `prog __complete WORDS... CURRENT`: one candidate a line
  // ("--output\tset output format" or, without descriptions, "--output"), then
  // ":N" with the directive bits of completion.h.
  static void complete(Command& root, const Args& words, bool descriptions, std::ostream& out);
};

}  // namespace cmdline
