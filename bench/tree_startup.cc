// A program whose command tree has N commands, for bench/tree_startup.sh:
//   tree_startup N ARGS...
// builds the tree the way tovra builds its own (groups of commands under the
// root, added when first needed; global flags on the root; each command's
// flags declared lazily) and
// runs ARGS against it.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "lib/cmdline/command.h"

namespace {

using cmdline::Args;
using cmdline::Command;

struct Options {
  std::string output, config, context, project, owner, region;
  bool verbose = false, quiet = false, all = false;
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> labels;
  int limit = 0;
};

Command buildTree(Options& o, int n) {
  Command root({.use = "prog", .shortHelp = "A program of many commands"});
  cmdline::FlagSet& g = root.persistentFlags();
  g.stringVar(o.output, "output", 'o', "text", "set output format to one of [text,json]");
  g.stringVar(o.config, "config", 0, "~/.prog/config.yaml", "location of config file");
  g.stringVar(o.context, "context", 0, "", "configuration context to use");
  g.boolVar(o.verbose, "verbose", 'v', false, "set verbose output");
  g.boolVar(o.quiet, "quiet", 'q', false, "set quiet output");
  g.durationVar(o.timeout, "timeout", 0, std::chrono::seconds(10), "client command timeout");
  auto run = [](Command& c, const Args&) -> base::Result<void> {
    c.out() << "1.0.0\n";
    return {};
  };
  root.addCommand({.use = "version", .shortHelp = "Print the version", .run = run});
  auto declare = [&o](Command& c) {
    c.flags().stringVar(o.project, "project", 'p', "", "project to use");
    c.flags().stringVar(o.owner, "owner", 0, "", "owner of the project");
    c.flags().stringVar(o.region, "region", 0, "", "region to use");
    c.flags().boolVar(o.all, "all-regions", 0, false, "all regions");
    c.flags().stringSliceVar(o.labels, "label", 'l', {}, "labels to set");
    c.flags().intVar(o.limit, "limit", 0, 0, "at most this many");
  };
  constexpr int kGroups = 15;
  // Each group adds its commands when first needed, as tovra's groups do.
  int perGroup = (n - kGroups - 1) / kGroups;
  for (int i = 0; i < kGroups; ++i) {
    Command& g = root.addCommand(
        {.use = "group" + std::to_string(i), .shortHelp = "Manage things of this kind"});
    g.deferCommands([=](Command& g) {
      for (int k = 0; k < perGroup; ++k) {
        Command& c = g.addCommand(
            {.use = "command" + std::to_string(i * perGroup + k) + " NAME",
             .shortHelp = "Do one thing to a thing",
             .longHelp = "A longer text that says what this command does, and to what.",
             .example = "  prog group command NAME --project my-project",
             .args = cmdline::maximumArgs(1),
             .run = run});
        c.deferFlags(declare);
      }
    });
  }
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tree_startup N ARGS...\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  Options o;
  Command root = buildTree(o, std::atoi(argv[1]));
  auto outcome = cmdline::execute(root, Args(argv + 2, argv + argc), std::cout, std::cerr);
  return outcome.result ? 0 : 1;
}
