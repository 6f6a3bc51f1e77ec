// Structural checks over the whole command tree: what a reader of the help and
// a user of completion rely on, whatever the commands do.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "cli/cmd/tovra/commands.h"
#include "cli/internal/command/root.h"
#include "lib/cmdline/completion.h"
#include "tests/support/process.h"

namespace tovra::cmd {
namespace {

struct Tree : ::testing::Test {
  std::istringstream in;
  std::ostringstream out, err;
  App app{in, out, err};
  Command root = createRootCommand(app);
};

void walk(Command& cmd, const std::function<void(Command&)>& visit) {
  visit(cmd);
  for (auto& child : cmd.Commands()) walk(*child, visit);
}

TEST_F(Tree, EveryCommandIsWellFormed) {
  walk(root, [&](Command& cmd) {
    SCOPED_TRACE(cmd.CommandPath());
    EXPECT_FALSE(cmd.shortHelp.empty());
    // Names and aliases of siblings never collide.
    std::set<std::string> words;
    // A group lists its subcommands in help before they are built: it must
    // have one to list.
    if (!cmd.Commands().empty()) {
      EXPECT_TRUE(cmd.HasAvailableSubCommands());
    }
    for (auto& child : cmd.Commands()) {
      EXPECT_TRUE(words.insert(std::string(child->Name())).second) << child->Name();
      for (const std::string& a : child->aliases) EXPECT_TRUE(words.insert(a).second) << a;
    }
    // No flag, own or inherited, shares a name or a shorthand with another.
    std::map<std::string, int> names;
    std::map<char, int> shorthands;
    auto count = [&](const std::vector<const cmdline::Flag*>& flags) {
      for (const cmdline::Flag* f : flags) {
        names[f->name]++;
        if (f->shorthand) shorthands[f->shorthand]++;
      }
    };
    count(cmd.LocalFlags());
    count(cmd.InheritedFlags());
    for (auto& [name, n] : names) EXPECT_EQ(n, 1) << "--" << name;
    for (auto& [c, n] : shorthands) EXPECT_EQ(n, 1) << "-" << c;
  });
}

// Help names an integer flag's value by its width, as each flag is declared:
// every integer flag of the tree is listed here, so a new one needs a line.
// The commands that take a secret on the command line say so, and no other does: what a
// command line is repeated to (the platform's request metadata) never carries it.
TEST_F(Tree, OnlyTheCommandsThatTakeASecretHideIt) {
  std::map<std::string, Args> masked;
  walk(root, [&](Command& cmd) {
    for (const Args& args : {Args{"a"}, Args{"refresh-token", "b"}})
      if (Args shown = command::maskSecretArgs(cmd, args); shown != args)
        masked.emplace(cmd.CommandPath(), shown);
  });
  EXPECT_EQ(masked, (std::map<std::string, Args>{
                        {"tovra auth use-token", {"***"}},
                        {"tovra auth verify-email", {"***"}},
                        {"tovra config set", {"refresh-token", "***"}},
                    }));
}

TEST_F(Tree, IntegerFlagsShowTheirWidthInHelp) {
  std::map<std::string, std::string> want = {
      {"tovra local services components list-entity-ids --page-size", "int32"},
      {"tovra local services components list-events --page-size", "int32"},
      {"tovra local services components list-ids --page-size", "int32"},
      {"tovra local services components list-timers --page-size", "int32"},
      {"tovra logs --tail", "int64"},
      {"tovra services components list-entity-ids --page-size", "int32"},
      {"tovra services components list-events --page-size", "int32"},
      {"tovra services components list-ids --page-size", "int32"},
      {"tovra services components list-timers --page-size", "int32"},
      {"tovra services deploy --max-instances", "int32"},
      {"tovra services deploy --min-instances", "int32"},
      {"tovra services logs --tail", "int64"},
      {"tovra services proxy --port", "int"},
  };
  std::map<std::string, std::string> got;
  walk(root, [&](Command& cmd) {
    for (const cmdline::Flag* f : cmd.LocalFlags()) {
      std::string_view type = f->value->Type();
      if (!type.starts_with("int")) continue;
      std::string key = cmd.CommandPath() + " --" + f->name;
      got[key] = type;
      // The help line: "      --tail int64   The maximum ...".
      std::string help = cmdline::FlagUsages({f});
      EXPECT_NE(help.find("--" + f->name + " " + std::string(type) + " "), std::string::npos)
          << help;
    }
  });
  EXPECT_EQ(got, want);
}

// The program writes the Bash script it was built with: the one of its tree.
TEST_F(Tree, TheProgramsBashScriptIsTheTreesOwn) {
  std::ostringstream script;
  cmdline::WriteBashCompletion(root, script);
  testsupport::TempDir home;
  auto written = testsupport::runProcess({testsupport::tovraBinary(), "completion", "bash"},
                                         {.env = std::map<std::string, std::string>{
                                              {"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}}});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, script.str());
}

TEST_F(Tree, TopLevelGroupsInOrder) {
  std::vector<std::string> names;
  for (auto& child : root.Commands()) names.emplace_back(child->Name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"completion", "version", "generate-markdown-docs", "docs",
                                      "auth", "organizations", "regions", "projects", "roles",
                                      "config", "docker", "quickstart", "secrets", "services",
                                      "stores", "logs", "routes", "container-registry", "local"}));
}

TEST_F(Tree, RootHelpListsTheVisibleGroups) {
  std::string help = root.HelpText();
  for (auto& child : root.Commands()) {
    SCOPED_TRACE(child->Name());
    bool shown = help.find(child->shortHelp) != std::string::npos;
    EXPECT_EQ(shown, !child->hidden);
  }
  EXPECT_EQ(help.find("--host"), std::string::npos);
  EXPECT_EQ(help.find("--debug"), std::string::npos);
}

}  // namespace
}  // namespace tovra::cmd
