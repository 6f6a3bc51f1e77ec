// A tree of commands in the manner of platform command-line tools: a program
// is a root command with subcommands, each with its flags, an argument check
// and a run function. `Execute` finds the command named on the command line,
// parses its flags, prints help on request and errors on failure.
//
//   cmdline::Command root({.use = "prog", .shortHelp = "Does things"});
//   root.PersistentFlags().StringVar(output, "output", 'o', "text", "output format");
//   root.AddCommand({.use = "get NAME", .shortHelp = "Get a thing",
//                    .args = cmdline::ExactArgs(1),
//                    .run = [&](cmdline::Command& cmd, const cmdline::Args& args) { ... }});
//   auto [cmd, result] = cmdline::Execute(root, args, std::cout, std::cerr);
//
// Building a node costs a few allocations and nothing else; a group's
// subcommands can be added lazily with `DeferCommands` and a command's flags
// with `DeferFlags`, so that a run builds only the nodes on its path and the
// ones its help lists, however large the tree.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/cmdline/flags.h"

namespace cmdline {

class Command;
struct Outcome;

// Positional arguments, flags removed.
using Args = std::vector<std::string>;
using RunFunc = std::function<base::Result<void>(Command& cmd, const Args& args)>;
using ArgsCheck = std::function<base::Result<void>(const Command& cmd, const Args& args)>;

// Argument-count checks, with the texts users know ("accepts 1 arg(s), received 2").
ArgsCheck NoArgs();  // an argument is taken for an unknown subcommand
ArgsCheck ArbitraryArgs();
ArgsCheck ExactArgs(int n);
ArgsCheck MinimumArgs(int n);
ArgsCheck MaximumArgs(int n);
ArgsCheck RangeArgs(int min, int max);

// How a program's notices about itself (that a newer release is out, say) go
// with a command: at the program's usual pace, never (its output is read by
// another program, as a completion script is), or at every run (the command
// asks about the program itself, as a `version` does).
enum class Notices { Usual, Never, EveryRun };

// What a command is, as declared by the program. Designated initializers read
// well: Command({.use = "list", .shortHelp = "List projects", .run = ...}).
struct CommandDef {
  // "get NAME [flags]": the first word is the command's name.
  std::string use{};
  std::vector<std::string> aliases{};
  std::string shortHelp{};
  std::string longHelp{};
  // Shown under "Examples:" as given.
  std::string example{};
  // Left out of help, completion and reference pages; still runs.
  bool hidden = false;
  // Non-empty: runs after printing `Command "NAME" is deprecated, MESSAGE`.
  std::string deprecated{};
  // Without a check a command takes any arguments, except that one with
  // subcommands that is the root or has no run function rejects an unknown
  // subcommand.
  ArgsCheck args{};
  // Without a run function the command prints its help.
  RunFunc run{};
  // Runs before the run function of every command at or below this one (the
  // nearest one on the path counts), after flags are parsed and arguments
  // checked; not for help requests, nor for commands without a run function.
  RunFunc persistentPreRun{};
  // Runs for this command only, after the nearest persistentPreRun and the
  // required-flag check and before the run function: the place for a
  // command's own checks that need what the pre-run step set up.
  RunFunc preRun{};
  // On the root: no usage text after an error, only the "Error:" line.
  bool silenceUsage = false;
  // Runs each time this command's help or usage text is about to be printed,
  // so that the text can show what only the configuration knows. Its error
  // ends a help request as the command's error; after a failed command the
  // usage text is printed all the same.
  std::function<base::Result<void>(Command&)> beforeUsage{};
  // Candidates for the next positional argument that only the running program
  // can know (the names of remote objects), given the arguments before it:
  // "candidate" or "candidate\tdescription". The completion scripts ask the
  // program for them.
  std::function<std::vector<std::string>(Command&, const Args&)> completeArgs{};
  // Whether argument `i` of `args` is a secret (a token, a password) that a
  // program must not show or send on where it repeats the command line.
  // Without it no argument is.
  std::function<bool(const Args& args, std::size_t i)> secretArg{};
  // This command's own; the commands below it declare theirs.
  Notices notices = Notices::Usual;
};

class Command : public CommandDef {
 public:
  Command() = default;
  Command(CommandDef def) : CommandDef(std::move(def)) {}
  Command(Command&& other) noexcept;
  Command& operator=(Command&& other) noexcept;

  // Adds `child` below this command and returns it in its place in the tree.
  Command& AddCommand(Command child);
  Command& AddCommand(CommandDef child) { return AddCommand(Command(std::move(child))); }

  std::string_view Name() const;
  // The names from the root down, joined by blanks: "prog projects list".
  std::string CommandPath() const;
  // The parent's path and `use`, with " [flags]" added unless present.
  std::string UseLine() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  // In the order added.
  const std::vector<std::unique_ptr<Command>>& Commands() const;
  // Adds subcommands lazily: `add` runs once, when the subcommands are first
  // needed (finding a command below this one, its help, completion, reference
  // pages, a walk of the tree). Until then the command counts as having
  // available subcommands, so defer only the subcommands of a group that has
  // at least one that is neither hidden nor deprecated.
  void DeferCommands(std::function<void(Command&)> add);
  // The word by which the user named this command on the last executed
  // command line (name or alias, as typed); the root's is its name.
  const std::string& CalledAs() const { return calledAs_; }

  bool Runnable() const { return static_cast<bool>(run); }
  // Neither hidden, deprecated nor the help command, and runnable or with
  // available subcommands: listed in help, completion and reference pages.
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  // Neither runnable nor with available subcommands: a page of text, listed
  // under "Additional help topics".
  bool IsHelpTopic() const;

  // The command's own flags.
  FlagSet& Flags();
  // The command's flags that every command below it inherits too.
  FlagSet& PersistentFlags();
  // Declares flags lazily: `define` runs once, when the command's flags are
  // first needed (executing it or a command below it, help, completion,
  // reference pages).
  void DeferFlags(std::function<void(Command&)> define);
  // A flag by name as the command sees it: its own, then inherited persistent
  // ones, nearest first; null if none.
  Flag* LookupFlag(std::string_view name);
  // Whether the flag was given on the command line.
  bool Changed(std::string_view name);
  // Own and own persistent flags (help's "Flags:"), with the help flag.
  std::vector<const Flag*> LocalFlags();
  // Persistent flags of the ancestors not shadowed by own ones ("Global Flags:").
  std::vector<const Flag*> InheritedFlags();

  // The full help text, as printed by -h/--help and `help`.
  std::string HelpText();
  // The usage part of the help text, from "Usage:" on.
  std::string UsageText();

  // The streams of the running `Execute` (a null stream outside one).
  std::ostream& Out();
  std::ostream& Err();

 private:
  friend struct Executor;
  friend Outcome Execute(Command& root, const Args& args, std::ostream& out, std::ostream& err);
  void ensureFlags();
  void ensureCommands() const;
  void ensureHelpFlag();
  std::vector<Flag*> allFlags();  // own, then inherited

  Command* parent_ = nullptr;
  // Mutable: the deferred subcommands are added on first read.
  mutable std::vector<std::unique_ptr<Command>> children_;
  mutable std::function<void(Command&)> addCommands_;
  FlagSet flags_;
  FlagSet persistentFlags_;
  std::function<void(Command&)> defineFlags_;
  std::string calledAs_;
  bool isHelpCommand_ = false;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

// Detail of an error whose message the command has shown already: execute
// prints no "Error:" line for it, and still returns it.
struct SilentError {};

struct Outcome {
  Command* command;  // the command that ran or failed (the root when none was found)
  base::Result<void> result;
};

// Runs the command line `args` (without the program name) against the tree
// under `root`: finds the command, parses flags, checks arguments, runs the
// persistent pre-run hook and the command. Help goes to `out`. An error is
// printed on `err` as "Error: TEXT" (with a hint to run help for an unknown
// command, and the usage text unless silenced) and returned. The words
// "__complete" and "__completeNoDesc" answer the completion scripts (see
// completion.h). Adds the `help` command to a root with subcommands.
Outcome Execute(Command& root, const Args& args, std::ostream& out, std::ostream& err);

}  // namespace cmdline
