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

std::string pad(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

bool anyVisible(const std::vector<const Flag*>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const Flag* f) { return !f->hidden; });
}

}  // namespace

std::string Command::usageText() {
  std::vector<Command*> subs = Executor::sorted(*this);
  bool available = hasAvailableSubCommands();
  std::string out = "Usage:";
  if (runnable()) out += "\n  " + useLine();
  if (available) out += "\n  " + commandPath() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + std::string(name());
    for (const std::string& a : aliases) out += ", " + a;
  }
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (available) {
    size_t width = kMinPadding;
    for (Command* c : subs) width = std::max(width, c->name().size());
    out += "\n\nAvailable Commands:";
    for (Command* c : subs)
      if (c->isAvailable() || Executor::isHelpCommand(*c))
        out += "\n  " + pad(c->name(), width) + " " + c->shortHelp;
  }
  std::vector<const Flag*> local = localFlags(), inherited = inheritedFlags();
  if (anyVisible(local))
    out.append("\n\nFlags:\n").append(strings::TrimRight(flagUsages(local), strings::kSpace));
  if (anyVisible(inherited))
    out.append("\n\nGlobal Flags:\n")
        .append(strings::TrimRight(flagUsages(inherited), strings::kSpace));
  std::vector<Command*> topics;
  for (Command* c : subs)
    if (c->isHelpTopic()) topics.push_back(c);
  if (!topics.empty()) {
    size_t width = kMinPadding;
    for (Command* c : subs) width = std::max(width, c->commandPath().size());
    out += "\n\nAdditional help topics:";
    for (Command* c : topics) out += "\n  " + pad(c->commandPath(), width) + " " + c->shortHelp;
  }
  if (available)
    out +=
        "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  out += "\n";
  return out;
}

std::string Command::helpText() {
  std::string out(strings::TrimRight(longHelp.empty() ? shortHelp : longHelp, strings::kSpace));
  if (!out.empty()) out += "\n\n";
  if (runnable() || !commands().empty()) out += usageText();
  return out;
}

}  // namespace cmdline
