// The sample tree as a program, for tests that run real shells against it.
#include <iostream>

#include "lib/cmdline/sample_tree.h"

int main(int argc, char** argv) {
  cmdline::sample::Vars vars;
  cmdline::Command root = cmdline::sample::makeTree(vars);
  auto outcome = cmdline::Execute(root, cmdline::Args(argv + 1, argv + argc), std::cout, std::cerr);
  for (const std::string& line : vars.log) std::cout << line << "\n";
  return outcome.result ? 0 : 1;
}
