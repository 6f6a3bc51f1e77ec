/*
 * Keeps a tree of commands, finds the one a command line names, parses its flags and runs it.
 * Execute attaches the streams to the root, adds a help command and lets Executor::find walk the
 * words down the tree; runCommand then parses the rest, applies checks and hooks in order and
 * calls run. Subcommands and flags may be declared late, by a stored function that runs once when
 * they are first needed. Children are heap nodes pointing to their parent, the chain that flag
 * lookups and the streams rely on.
 */
#include "lib/cmdline/command.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "lib/cmdline/executor.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"

namespace cmdline {

// On a runnable group this also switches off the stray-word check in find, which applies only
// where no args check is set; the message here comes without suggestions.
ArgsCheck NoArgs() {
  return [](const Command& cmd, const Args& args) -> base::Result<void> {
    if (!args.empty())
      return base::failf("unknown command {} for {}", Quote(args[0]), Quote(cmd.CommandPath()));
    return {};
  };
}

ArgsCheck ArbitraryArgs() {
  return [](const Command&, const Args&) -> base::Result<void> { return {}; };
}

ArgsCheck ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Result<void> {
    // ssize keeps the comparison signed, as n is an int.
    if (std::ssize(args) != n) return base::failf("accepts {} arg(s), received {}", n, args.size());
    return {};
  };
}

ArgsCheck MinimumArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Result<void> {
    if (std::ssize(args) < n)
      return base::failf("requires at least {} arg(s), only received {}", n, args.size());
    return {};
  };
}

ArgsCheck MaximumArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Result<void> {
    if (std::ssize(args) > n)
      return base::failf("accepts at most {} arg(s), received {}", n, args.size());
    return {};
  };
}

ArgsCheck RangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) -> base::Result<void> {
    if (std::ssize(args) < min || std::ssize(args) > max)
      return base::failf("accepts between {} and {} arg(s), received {}", min, max, args.size());
    return {};
  };
}

// Goes through the assignment, so there is one list of members to keep complete.
Command::Command(Command&& other) noexcept { *this = std::move(other); }

Command& Command::operator=(Command&& other) noexcept {
  CommandDef::operator=(std::move(other));
  parent_ = other.parent_;
  children_ = std::move(other.children_);
  addCommands_ = std::move(other.addCommands_);
  // A moved-from std::function is left in an unspecified state, and ensureCommands tests it, so it
  // is emptied by hand.
  other.addCommands_ = nullptr;
  flags_ = std::move(other.flags_);
  persistentFlags_ = std::move(other.persistentFlags_);
  defineFlags_ = std::move(other.defineFlags_);
  other.defineFlags_ = nullptr;
  calledAs_ = std::move(other.calledAs_);
  isHelpCommand_ = other.isHelpCommand_;
  out_ = other.out_;
  err_ = other.err_;
  // Only the direct children point back here; deeper nodes sit on the heap
  // already and do not move.
  for (auto& c : children_) c->parent_ = this;
  return *this;
}

Command& Command::AddCommand(Command child) {
  // Commands deferred earlier are added first and so stay ahead of this one.
  ensureCommands();
  auto node = std::make_unique<Command>(std::move(child));
  node->parent_ = this;
  children_.push_back(std::move(node));
  // Stays valid as siblings are added, since the vector holds pointers to the nodes.
  return *children_.back();
}

std::string_view Command::Name() const {
  std::string_view u = use;
  // Without a space find gives npos and the whole text is the name; "get NAME" gives "get".
  return u.substr(0, u.find(' '));
}

std::string Command::CommandPath() const {
  if (!parent_) return std::string(Name());
  return parent_->CommandPath() + " " + std::string(Name());
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

const std::vector<std::unique_ptr<Command>>& Command::Commands() const {
  ensureCommands();
  return children_;
}

void Command::DeferCommands(std::function<void(Command&)> add) {
  // There is room for one function, so an earlier one has been run just above; DeferFlags chains
  // the two instead.
  ensureCommands();
  addCommands_ = std::move(add);
}

void Command::ensureCommands() const {
  if (!addCommands_) return;
  auto add = std::move(addCommands_);
  // Emptied before the call: add uses AddCommand, which comes back here and would otherwise run it
  // again.
  addCommands_ = nullptr;
  // A node of the tree is never const itself: const here only spares the
  // readers of the tree from knowing that it grows on first read.
  add(const_cast<Command&>(*this));
}

bool Command::HasAvailableSubCommands() const {
  // Answered without building the group, so one whose deferred commands all turn out hidden counts
  // as available until they are built.
  if (addCommands_) return true;
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

bool Command::IsAvailable() const {
  if (!deprecated.empty() || hidden || isHelpCommand_) return false;
  // The two functions recurse into each other: a command that cannot run still counts when
  // something below it can.
  return Runnable() || HasAvailableSubCommands();
}

// A leaf that cannot run is a topic, as all_of holds for no children. Deferred commands rule a
// node out without being built.
bool Command::IsHelpTopic() const {
  if (Runnable() || !deprecated.empty() || hidden || addCommands_) return false;
  return std::all_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsHelpTopic(); });
}

void Command::ensureFlags() {
  if (!defineFlags_) return;
  auto define = std::move(defineFlags_);
  // Emptied first, because define reaches the flags through Flags(), which enters here again.
  defineFlags_ = nullptr;
  define(*this);
}

FlagSet& Command::Flags() {
  ensureFlags();
  return flags_;
}

FlagSet& Command::PersistentFlags() {
  ensureFlags();
  return persistentFlags_;
}

void Command::DeferFlags(std::function<void(Command&)> define) {
  if (defineFlags_) {
    // Both functions run in the order they were given, in one go.
    define = [first = std::move(defineFlags_), then = std::move(define)](Command& c) {
      first(c);
      then(c);
    };
  }
  defineFlags_ = std::move(define);
}

// Own flags come first, then the persistent ones of each ancestor, nearest first. A name already
// listed hides the same name further up. InheritedFlags depends on this order.
std::vector<Flag*> Command::allFlags() {
  ensureFlags();
  std::vector<Flag*> all;
  for (const auto& f : flags_.All()) all.push_back(f.get());
  for (const auto& f : persistentFlags_.All()) all.push_back(f.get());
  for (Command* c = parent_; c; c = c->parent_) {
    c->ensureFlags();
    for (const auto& f : c->persistentFlags_.All())
      if (std::none_of(all.begin(), all.end(), [&](Flag* g) { return g->name == f->name; }))
        all.push_back(f.get());
  }
  return all;
}

Flag* Command::LookupFlag(std::string_view name) {
  for (Flag* f : allFlags())
    if (f->name == name) return f;
  return nullptr;
}

bool Command::Changed(std::string_view name) {
  Flag* f = LookupFlag(name);
  return f && f->changed;
}

std::vector<const Flag*> Command::LocalFlags() {
  ensureHelpFlag();  // declares the own flags too
  std::vector<const Flag*> local;
  for (const auto& f : flags_.All()) local.push_back(f.get());
  for (const auto& f : persistentFlags_.All()) local.push_back(f.get());
  return local;
}

std::vector<const Flag*> Command::InheritedFlags() {
  std::vector<Flag*> all = allFlags();
  // Own flags lead the list and are not dropped as duplicates, so skipping their number leaves the
  // inherited ones: with 6 own flags and 7 others, the last 7.
  return {all.begin() + flags_.All().size() + persistentFlags_.All().size(), all.end()};
}

namespace {

// Backs --help; owns its state so that moving a command keeps it valid.
class HelpValue : public Value {
 public:
  base::Result<void> Set(std::string_view text) override {
    if (text == "true" || text == "1" || text == "t" || text == "T" || text == "TRUE" ||
        text == "True") {
      on_ = true;
    } else if (text == "false" || text == "0" || text == "f" || text == "F" || text == "FALSE" ||
               text == "False") {
      on_ = false;
    } else {
      return base::failf("strconv.ParseBool: parsing {}: invalid syntax", Quote(text));
    }
    return {};
  }
  std::string Text() const override { return on_ ? "true" : "false"; }
  std::string_view Type() const override { return "bool"; }

 private:
  bool on_ = false;
};

// A command may declare a "help" flag of its own; the type test keeps a text flag set to "true"
// from counting as a request.
bool helpRequested(Command& cmd) {
  Flag* f = cmd.LookupFlag("help");
  return f && f->changed && f->value->Type() == "bool" && f->value->Text() == "true";
}

}  // namespace

void Command::ensureHelpFlag() {
  std::vector<Flag*> all = allFlags();
  // A help flag of the command or an ancestor is kept, and a second call finds the one added by
  // the first.
  if (std::any_of(all.begin(), all.end(), [](Flag* f) { return f->name == "help"; })) return;
  // Another flag that already holds -h keeps it, and help is then reached by its long name.
  bool hTaken = std::any_of(all.begin(), all.end(), [](Flag* f) { return f->shorthand == 'h'; });
  std::string usage = Name().empty() ? "help for this command" : "help for " + std::string(Name());
  Flag& f = flags_.Add(std::make_unique<HelpValue>(), "help", hTaken ? 0 : 'h', usage);
  f.impliedValue = "true";
}

std::ostream& Command::Out() {
  // A stream without a buffer drops what is written, so callers need no check while no stream is
  // attached.
  static std::ostream none(nullptr);
  Command& r = Root();
  return r.out_ ? *r.out_ : none;
}

std::ostream& Command::Err() {
  static std::ostream none(nullptr);
  Command& r = Root();
  return r.err_ ? *r.err_ : none;
}

namespace {

// Levenshtein distance with one row in place of a table. Before cell j is written, row[j] holds
// the value above it, row[j - 1] the one to its left and diagonal the one above left. "lst" to
// "list" gives 1.
int editDistance(std::string_view a, std::string_view b) {
  std::vector<int> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite, as it is the diagonal of the next cell.
      int above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "\n\nDid you mean this?\n\tNAME\n" for near misses: within two edits, or a
// prefix of a command's name or alias, ignoring case.
std::string suggestionsFor(const Command& cmd, std::string_view typed) {
  std::string t = strings::ToLower(typed), out;
  for (Command* c : Executor::sorted(cmd)) {
    if (!c->IsAvailable()) continue;
    std::string name = strings::ToLower(c->Name());
    // The prefix test catches abbreviations too far off in edits: "descr" is three edits from
    // "describe" but starts it.
    bool near = editDistance(t, name) <= 2 || name.starts_with(t) ||
                std::any_of(c->aliases.begin(), c->aliases.end(), [&](const std::string& a) {
                  return strings::ToLower(a).starts_with(t);
                });
    if (near) out += "\t" + std::string(c->Name()) + "\n";
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

// The first child that fits wins, in the order added, so an alias of an earlier child hides the
// same name on a later one.
Command* findChild(const Command& cmd, std::string_view word) {
  for (const auto& c : cmd.Commands()) {
    if (c->Name() == word) return c.get();
    if (std::find(c->aliases.begin(), c->aliases.end(), word) != c->aliases.end()) return c.get();
  }
  return nullptr;
}

}  // namespace

std::vector<Command*> Executor::sorted(const Command& cmd) {
  std::vector<Command*> list;
  for (const auto& c : cmd.Commands()) list.push_back(c.get());
  // Only this list of pointers is ordered; the tree keeps the order in which commands were added.
  // Equal names keep that order too.
  std::stable_sort(list.begin(), list.end(),
                   [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return list;
}

// Goes down one level per round: it passes over flags and their values to the next word, then
// looks for a child of that name. Words that named a command are left out of `rest`, while flags
// stay wherever they stood: "-o json services list --limit=3" leaves "-o json --limit=3".
Executor::Found Executor::find(Command& root, const Args& args) {
  Command* cmd = &root;
  root.calledAs_ = root.Name();
  std::vector<bool> named(args.size());
  std::optional<size_t> stray;  // the first positional word that named no subcommand
  for (size_t i = 0; i < args.size();) {
    // Taken again at each level, since the command reached decides which flags are known and so
    // which words are their values.
    std::vector<Flag*> flags = cmd->allFlags();
    std::optional<size_t> word;
    for (; i < args.size() && args[i] != "--"; ++i) {
      // A lone "-" is a positional word, not a flag.
      if (args[i].size() > 1 && args[i][0] == '-') {
        // Adds the separate words of the flag's value; the loop's own increment passes the flag
        // itself.
        i += flagValueWords(flags, args[i]);
        continue;
      }
      word = i;
      break;
    }
    if (!word) {
      // Words after "--" are arguments, so at a group the first is a stray one.
      if (i + 1 < args.size()) stray = i + 1;
      break;
    }
    Command* child = findChild(*cmd, args[*word]);
    if (!child) {
      stray = word;
      break;
    }
    named[*word] = true;
    // Keeps the word as typed, which may be an alias.
    child->calledAs_ = args[*word];
    cmd = child;
    i = *word + 1;
  }
  Found found{cmd, {}, {}};
  for (size_t k = 0; k < args.size(); ++k)
    if (!named[k]) found.rest.push_back(args[k]);
  // A group that cannot run itself takes no arguments: a stray word there is a
  // mistyped subcommand, not an argument.
  bool group = !cmd->args && !cmd->Commands().empty() && (!cmd->parent_ || !cmd->Runnable());
  // Elsewhere the stray word simply stays in `rest` as an argument, for the command's own check to
  // judge.
  if (stray && group) {
    found.error =
        base::Error(fmt::format("unknown command {} for {}{}", Quote(args[*stray]),
                                Quote(cmd->CommandPath()), suggestionsFor(*cmd, args[*stray])));
  }
  return found;
}

void Executor::addHelpCommand(Command& root) {
  // The lookup also keeps a second Execute on the same tree from adding another help command.
  if (root.Commands().empty() || findChild(root, "help")) return;
  Command help({
      .use = "help [command]",
      .shortHelp = "Help about any command",
      .longHelp = "Help provides help for any command in the application.\nSimply type " +
                  std::string(root.Name()) + " help [path to command] for full details.",
      .run = [](Command& self, const Args& args) -> base::Result<void> {
        // Found when the command runs, as a root captured earlier could have moved since.
        Command& root = self.Root();
        Executor::Found found = Executor::find(root, args);
        if (found.error) {
          std::string topic;
          for (const std::string& a : args) topic += (topic.empty() ? "`" : " `") + a + "`";
          self.Err() << "Unknown help topic [" << topic << "]\n" << root.UsageText();
          // An unknown topic is reported on Err but does not make the run fail.
          return {};
        }
        if (found.command->beforeUsage) TRY(found.command->beforeUsage(*found.command));
        self.Out() << found.command->HelpText();
        return {};
      },
  });
  Executor::markHelpCommand(help);
  root.AddCommand(std::move(help));
}

namespace {

// The first failing step ends the run. Help is answered before the argument and required-flag
// checks, so "--help" works on a command line that lacks both.
base::Result<void> runCommand(Command& cmd, const Args& rest) {
  if (!cmd.deprecated.empty())
    cmd.Err() << "Command " << Quote(cmd.Name()) << " is deprecated, " << cmd.deprecated << "\n";
  // Has to come before the list is taken, or ParseFlags would not be given the help flag.
  Executor::ensureHelpFlag(cmd);
  std::vector<Flag*> flags = Executor::allFlags(cmd);
  Args args = TRY(ParseFlags(flags, rest, cmd.Err()));
  if (helpRequested(cmd) || !cmd.Runnable()) {
    if (cmd.beforeUsage) TRY(cmd.beforeUsage(cmd));
    cmd.Out() << cmd.HelpText();
    return {};
  }
  if (cmd.args) TRY(cmd.args(cmd, args));
  // Only the nearest hook runs, the command's own before an ancestor's, and it is handed cmd
  // rather than the command that declares it.
  for (Command* c = &cmd; c; c = c->Parent()) {
    if (c->persistentPreRun) {
      TRY(c->persistentPreRun(cmd, args));
      break;
    }
  }
  // A missing flag is refused before the command's own check, which may
  // take calls to the platform.
  std::vector<std::string> missing;
  for (Flag* f : flags)
    if (f->required && !f->changed) missing.push_back(f->name);
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    // The separator closes one quote and opens the next, so region and owner missing read as
    // "owner", "region" after the sort.
    return base::failf("required flag(s) \"{}\" not set", fmt::join(missing, "\", \""));
  }
  if (cmd.preRun) TRY(cmd.preRun(cmd, args));
  return cmd.run(cmd, args);
}

}  // namespace

Outcome Execute(Command& root, const Args& args, std::ostream& out, std::ostream& err) {
  root.out_ = &out;
  root.err_ = &err;
  // Clears the pointers on each way out, because the tree may outlive the two streams.
  struct Detach {
    Command& root;
    ~Detach() { root.out_ = root.err_ = nullptr; }
  } detach{root};
  // Done before completion and find, so that both see the help command.
  Executor::addHelpCommand(root);
  if (!args.empty() && (args[0] == "__complete" || args[0] == "__completeNoDesc")) {
    Executor::complete(root, Args(args.begin() + 1, args.end()), args[0] == "__complete", out);
    return {&root, {}};
  }
  Executor::Found found = Executor::find(root, args);
  if (found.error) {
    err << "Error: " << strconv::EscapeControls(found.error->text(), true) << "\n";
    err << "Run '" << found.command->CommandPath() << " --help' for usage.\n";
    return {found.command, base::fail(std::move(*found.error))};
  }
  Command& cmd = *found.command;
  base::Result<void> result = runCommand(cmd, found.rest);
  // A SilentError anywhere on the cause chain suppresses the printing; the failure is still
  // returned.
  if (!result && !result.error().as<SilentError>()) {
    err << "Error: " << strconv::EscapeControls(result.error().text(), true) << "\n";
    if (!root.silenceUsage && !cmd.silenceUsage) {
      // A failure of the hook is dropped, so the command's own error remains the one reported.
      if (cmd.beforeUsage) (void)cmd.beforeUsage(cmd);
      err << cmd.UsageText() << "\n";
    }
  }
  return {&cmd, std::move(result)};
}

}  // namespace cmdline
