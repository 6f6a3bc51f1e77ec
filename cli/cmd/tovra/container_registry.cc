/*
 * Builds the `container-registry` command, also reachable as `cr`, as a bare group of help texts
 * without subcommands.
 */
#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command containerRegistryCommand(App& /*app*/) {
  return Command({
      .use = "container-registry",
      .aliases = {"cr"},
      .shortHelp = "Manage the Tovra Container Registry.",
      .longHelp = "The Tovra Container Registry (TCR) can be used by all Tovra users to deploy "
                  "services and is available in all Tovra regions.",
  });
}

}  // namespace tovra::cmd
