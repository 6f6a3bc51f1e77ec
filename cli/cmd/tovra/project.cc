/*
 * Builds the `projects` group with its alias and help texts; it reads nothing from the app and
 * attaches no subcommands.
 */
#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command projectCommand(App& /*app*/) {
  return Command({
      .use = "projects",
      .aliases = {"project"},
      .shortHelp = "Manage your Tovra projects.",
      .longHelp = "The projects commands manipulate the projects of your Tovra account. A project "
                  "is a collection of services.",
  });
}

}  // namespace tovra::cmd
