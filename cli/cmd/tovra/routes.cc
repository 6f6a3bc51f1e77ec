/*
 * Builds a `routes` command with its alias and help texts; it adds no subcommands and ignores the
 * App.
 */
#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command routesCommand(App& /*app*/) {
  return Command({
      .use = "routes",
      .aliases = {"route"},
      .shortHelp = "Manage routes for your Tovra project.",
      .longHelp = "The routes commands manipulate the ingress routes of your Tovra project.",
  });
}

}  // namespace tovra::cmd
