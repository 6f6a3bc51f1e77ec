// Help in the layout users know from platform command-line tools: Usage,
// Aliases, Examples, Available Commands, Flags, Global Flags, Additional help
// topics, each after a blank line.
#include <algorithm>
#include <cctype>

#include "lib/cmdline/command.h"
#include "lib/cmdline/executor.h"
#include "lib/strings/strings.h"

namespace cmdline {

namespace {

// Names line up in a column at least this wide.
constexpr size_t kMinPadding = 11;

// A text longer than `width` comes back whole, so it pushes its own row out instead of being cut.
// At width 11 "projects" gets 3 blanks, and the callers add one more as the gap.
std::string pad(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

bool anyVisible(const std::vector<const Flag*>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const Flag* f) { return !f->hidden; });
}

}  // namespace

// Optional sections bring their own leading "\n\n", so one that is left out leaves no gap behind.
std::string Command::UsageText() {
  std::vector<Command*> subs = Executor::sorted(*this);
  bool available = HasAvailableSubCommands();
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  if (available) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + std::string(Name());
    for (const std::string& a : aliases) out += ", " + a;
  }
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (available) {
    size_t width = kMinPadding;
    // Measured before the filter below, so a name that isn't listed can widen the column too.
    for (Command* c : subs) width = std::max(width, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (Command* c : subs)
      if (c->IsAvailable() || Executor::isHelpCommand(*c))
        out += "\n  " + pad(c->Name(), width) + " " + c->shortHelp;
  }
  std::vector<const Flag*> local = LocalFlags(), inherited = InheritedFlags();
  // Trimming drops the line end that FlagUsages leaves, since the next section starts with its own
  // blank line.
  if (anyVisible(local))
    out.append("\n\nFlags:\n").append(strings::TrimRight(FlagUsages(local), strings::kSpace));
  if (anyVisible(inherited))
    out.append("\n\nGlobal Flags:\n")
        .append(strings::TrimRight(FlagUsages(inherited), strings::kSpace));
  std::vector<Command*> topics;
  for (Command* c : subs)
    if (c->IsHelpTopic()) topics.push_back(c);
  if (!topics.empty()) {
    size_t width = kMinPadding;
    // Full paths are longer than names: "prog environment" has 16 characters, which lifts the
    // column above the minimum of 11.
    for (Command* c : subs) width = std::max(width, c->CommandPath().size());
    out += "\n\nAdditional help topics:";
    for (Command* c : topics) out += "\n  " + pad(c->CommandPath(), width) + " " + c->shortHelp;
  }
  if (available)
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  out += "\n";
  return out;
}

std::string Command::HelpText() {
  std::string out(strings::TrimRight(longHelp.empty() ? shortHelp : longHelp, strings::kSpace));
  if (!out.empty()) out += "\n\n";
  // A command that can't run and has no subcommands, such as the sample's `environment`, gets its
  // text without a usage part.
  if (Runnable() || !Commands().empty()) out += UsageText();
  return out;
}

}  // namespace cmdline
