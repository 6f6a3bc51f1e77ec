/*
 * Runs command trees with `--help` through Execute and compares the whole output with literal
 * text, so blank lines, column widths and section order all count. Two tests use the shared sample
 * tree, for its root and for a leaf reached by aliases. The third builds its own tree to cover a
 * root that both runs and has subcommands.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "lib/cmdline/command.h"
#include "lib/cmdline/sample_tree.h"

namespace cmdline {
namespace {

// Also checks that the run succeeds and leaves the error stream empty, so asking for help must not
// count as a failure.
std::string helpOf(Command& root, const Args& args) {
  std::ostringstream out, err;
  Args withHelp = args;
  withHelp.push_back("--help");
  EXPECT_TRUE(Execute(root, withHelp, out, err).result);
  EXPECT_EQ(err.str(), "");
  return out.str();
}

TEST(Help, RootOfTheSampleTree) {
  sample::Vars v;
  Command root = sample::makeTree(v);
  // The hidden `host` flag and the `secret-tool` and `legacy` commands must not show up here.
  // kGlobalFlagLines ends with a line end, so the one that opens the next literal makes the blank
  // line.
  EXPECT_EQ(helpOf(root, {}),
            R"(A sample program for the command framework.

Usage:
  prog [command]

Available Commands:
  help        Help about any command
  projects    Manage projects
  services    Manage services

Flags:
  -h, --help               help for prog
)" + std::string(sample::kGlobalFlagLines) +
                R"(
Additional help topics:
  prog environment Environment variables the program reads

Use "prog [command] --help" for more information about a command.
)");
}

TEST(Help, LeafWithAliasesAndInheritedFlags) {
  sample::Vars v;
  Command root = sample::makeTree(v);
  // Called by aliases, yet the usage line must show the real names. The two flags besides `--help`
  // come from a DeferFlags callback, so it must have run before the help is built.
  EXPECT_EQ(helpOf(root, {"proj", "ls"}),
            R"(List projects

Usage:
  prog projects list [flags]

Aliases:
  list, ls

Flags:
  -h, --help              help for list
      --include-deleted   include deleted projects
  -l, --limit count       list at most count projects

Global Flags:
)" + std::string(sample::kGlobalFlagLines) +
                R"()");
}

TEST(Help, RunnableCommandWithSubcommandsAndExamples) {
  std::vector<std::string> tags;
  auto run = [](Command&, const Args&) { return base::Result<void>{}; };
  // The blanks and line ends after "two lines." are there to be trimmed; HelpText then adds a
  // single blank line.
  Command root({.use = "tool [flags] FILE",
                .shortHelp = "Short text",
                .longHelp = "Long text\non two lines.  \n\n",
                .example = "  tool a.txt\n  tool -t x b.txt",
                .run = run});
  root.Flags().StringSliceVar(tags, "tag", 't', {"a", "b"}, "tags to add");
  // At 18 characters this name exceeds the minimum column width, so "b" is followed by 17 blanks
  // of padding and the gap.
  root.AddCommand({.use = "a-rather-long-name", .shortHelp = "Long name", .run = run});
  root.AddCommand({.use = "b", .shortHelp = "Short name", .run = run});
  root.AddCommand({.use = "gone", .shortHelp = "Deprecated", .deprecated = "x", .run = run});
  EXPECT_EQ(helpOf(root, {}),
            R"(Long text
on two lines.

Usage:
  tool [flags] FILE
  tool [command]

Examples:
  tool a.txt
  tool -t x b.txt

Available Commands:
  a-rather-long-name Long name
  b                  Short name
  help               Help about any command

Flags:
  -h, --help          help for tool
  -t, --tag strings   tags to add (default [a,b])

Use "tool [command] --help" for more information about a command.
)");
}

}  // namespace
}  // namespace cmdline
