/*
 * Builds a `secrets` command, also reachable as `secret`, that carries help text but no
 * subcommands.
 */
#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command secretCommand(App& /*app*/) {
  return Command({
      .use = "secrets",
      .aliases = {"secret"},
      .shortHelp = "Manage secrets for a Tovra project.",
      .longHelp = "The secrets commands manage the secrets of the currently configured project.",
  });
}

}  // namespace tovra::cmd
