// The process entry: one command per process. Only here does an error become
// an exit status.
#include <iostream>

#include "cli/cmd/tovra/commands.h"
#include "cli/cmd/tovra/error_hook.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  tovra::command::App app(std::cin, std::cout, std::cerr);
  tovra::cmd::Command root = tovra::cmd::createRootCommand(app);
  cmdline::Args args(argv + 1, argv + argc);
  cmdline::Outcome outcome = cmdline::execute(root, args, std::cout, std::cerr);
  std::cout.flush();
  if (!outcome.result) {
    // The error is printed already; the hook only tidies the caches.
    tovra::cmd::runErrorHook(app, *outcome.command, outcome.result.error());
    return 1;
  }
  return 0;
}
