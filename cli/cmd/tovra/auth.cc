/*
 * Builds the bare `auth` command from its name and help texts alone, without reading the
 * application object it is given.
 */
#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command authCommand(App& /*app*/) {
  return Command({
      .use = "auth",
      .aliases = {},
      .shortHelp = "Manage Tovra authentication.",
      .longHelp = "Authorize the Tovra CLI against your account, so that it can do everything you "
                  "can do in the Tovra console.",
  });
}

}  // namespace tovra::cmd
