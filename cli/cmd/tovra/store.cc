/*
 * Builds the hidden `stores` command as a bare record, with no subcommands or run function.
 */
#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command storesCommand(App& /*app*/) {
  return Command({
      .use = "stores",
      .aliases = {"store", "st"},
      .shortHelp = "Manage and deploy stores.",
      .longHelp = "",
      .hidden = true,
  });
}

}  // namespace tovra::cmd
