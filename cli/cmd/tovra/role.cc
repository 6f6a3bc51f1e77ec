#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command roleCommand(App& /*app*/) {
  return Command({
      .use = "roles",
      .aliases = {"role"},
      .shortHelp = "Manage the user roles for a Tovra project.",
      .longHelp = "The roles commands associate user roles, that is authorizations, with the "
                  "current project.",
  });
}

}  // namespace tovra::cmd
