/*
 * Builds the `config` command as a bare group: a name and its help texts, with no subcommands
 * added here and the App left unused.
 */
#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command configCommand(App& /*app*/) {
  return Command({
      .use = "config",
      .aliases = {},
      .shortHelp = "Manage the local Tovra configuration.",
      .longHelp = "The config commands display and set the configuration contexts and values that "
                  "apply to later tovra commands. By default the configuration is kept in "
                  ".tovra/config.yaml in your home directory; use --config to choose another file.",
  });
}

}  // namespace tovra::cmd
