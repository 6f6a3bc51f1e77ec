/*
 * Returns the quickstart command with its help text only; no subcommands or action are attached
 * here.
 */
#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command quickstartCommand(App& /*app*/) {
  return Command({
      .use = "quickstart",
      .aliases = {},
      .shortHelp = "Tovra quickstart project samples.",
      .longHelp = "The quickstart commands list and download the Tovra quickstart project samples.",
  });
}

}  // namespace tovra::cmd
