// A program whose command tree has N commands, for bench/tree_startup.sh:
//   tree_startup N ARGS...
// builds the tree the way tovra builds its own (lib/cmdline/bench_tree.h) and
// runs ARGS against it.
#include <cstdlib>
#include <iostream>

#include "lib/cmdline/bench_tree.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tree_startup N ARGS...\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  // About N commands in all: the root, 15 groups and their commands.
  constexpr int kGroups = 15;
  cmdline::benchtree::Values v;
  cmdline::Command root = cmdline::benchtree::Build(
      v, {.perGroup = (std::atoi(argv[1]) - kGroups - 1) / kGroups, .lazyCommands = true});
  auto outcome = cmdline::Execute(root, cmdline::Args(argv + 2, argv + argc), std::cout, std::cerr);
  return outcome.result ? 0 : 1;
}
