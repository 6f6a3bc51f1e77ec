#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command organizationCommand(App& /*app*/) {
  return Command({
      .use = "organizations",
      .aliases = {"organization", "org"},
      .shortHelp = "Manage your organizations on Tovra",
      .longHelp = "The organizations commands manage the organizations of your Tovra account.",
  });
}

}  // namespace tovra::cmd
