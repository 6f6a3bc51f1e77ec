/*
 * Builds a bare `local` command that has help text but no subcommands; the app is unused.
 */
#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command localCommand(App& /*app*/) {
  return Command({
      .use = "local",
      .aliases = {},
      .shortHelp = "Helps with Tovra local development.",
      .longHelp = "The tovra local commands help with Tovra local development.",
  });
}

}  // namespace tovra::cmd
