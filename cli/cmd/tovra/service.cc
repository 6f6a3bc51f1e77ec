/*
 * Builds the parent command `services`, also reached as `service` or `svc`, with help texts but no
 * action of its own.
 */
#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command servicesCommand(App& /*app*/) {
  return Command({
      .use = "services",
      .aliases = {"service", "svc"},
      .shortHelp = "Manage and deploy services on Tovra.",
      .longHelp = "The tovra services commands manage and modify the services in your project.",
  });
}

}  // namespace tovra::cmd
