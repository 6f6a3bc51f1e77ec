/*
 * Builds a bare `regions` command, with the alias `region`, from its name and help texts alone.
 */
#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command regionCommand(App& /*app*/) {
  return Command({
      .use = "regions",
      .aliases = {"region"},
      .shortHelp = "Manage regions on Tovra",
      .longHelp = "The regions commands manage the regions of your Tovra account.",
  });
}

}  // namespace tovra::cmd
