/*
 * Describes the `logs` command to the command line: its usage with an optional service and
 * instance, no aliases, and its help texts, while the caller decides through `hidden` whether it
 * is marked hidden.
 */
#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command logsCommand(App& /*app*/, bool hidden) {
  return Command({
      .use = "logs [SERVICE] [INSTANCE]",
      .aliases = {},
      .shortHelp = "Display the last few lines of logs for a specific service.",
      .longHelp =
          "Get the last few lines of logs for a specific service in the current project. By "
          "default, includes instance and lifecycle logs. If there's only one pod for that service "
          "and only one container's logs are requested, the logs from the container start will be "
          "returned, otherwise up to 100 lines per container will be returned.",
      .hidden = hidden,
  });
}

}  // namespace tovra::cmd
