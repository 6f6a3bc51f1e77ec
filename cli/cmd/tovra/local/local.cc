/*
 * Builds the `local` group and hands its two subcommands over as a callback.
 */
#include "cli/cmd/tovra/local/local.h"
#include "cli/cmd/tovra/local/local_run.h"
#include "cli/cmd/tovra/services/services.h"

namespace tovra::cmd {

Command localCommand(App& app) {
  Command cmd({
      .use = "local",
      .aliases = {},
      .shortHelp = "Helps with Tovra local development.",
      .longHelp = "The tovra local commands help with Tovra local development.",
  });
  // The app is captured by reference, so it must outlive the command.
  cmd.DeferCommands([&app](Command& cmd) {
    cmd.AddCommand(localServicesCommand(app));
    cmd.AddCommand(runCommand(app));
  });
  return cmd;
}

}  // namespace tovra::cmd
