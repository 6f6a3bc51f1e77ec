/*
 * Builds the `docker` command as a bare group with help texts only; no subcommands are added and
 * the App is unused.
 */
#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command dockerCommand(App& /*app*/) {
  return Command({
      .use = "docker",
      .aliases = {},
      .shortHelp = "Manage Docker credentials for Tovra projects.",
      .longHelp = "The docker commands manage the container-engine credentials with which your "
                  "services pull images from repositories that require download credentials.",
  });
}

}  // namespace tovra::cmd
