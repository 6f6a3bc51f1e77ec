// The `services` group and its namesake under `local`.
#include "cli/cmd/tovra/services/services.h"
#include "cli/cmd/tovra/logs/logs.h"
#include "cli/cmd/tovra/services/components/service_components.h"
#include "cli/cmd/tovra/services/data/service_data.h"
#include "cli/cmd/tovra/services/deploy/service_deploy.h"
#include "cli/cmd/tovra/services/deploy/service_descriptor.h"
#include "cli/cmd/tovra/services/jwts/service_jwts.h"
#include "cli/cmd/tovra/services/proxy/proxy.h"

namespace tovra::cmd {

// Declared ahead because the callback in servicesCommand names it before its definition at the
// end.
static void addServicesSubcommands(App& app, Command& cmd);

Command servicesCommand(App& app) {
  Command cmd({
      .use = "services",
      .aliases = {"service", "svc"},
      .shortHelp = "Manage and deploy services on Tovra.",
      .longHelp = "The tovra services commands manage and modify the services in your project.",
  });
  // The subcommands are added by a callback instead of directly here. The callback holds `app` by
  // reference, so `app` must outlive the returned command and whatever copy of the callback it
  // carries.
  cmd.DeferCommands([&app](Command& cmd) { addServicesSubcommands(app, cmd); });
  return cmd;
}

// The same group under `local`, for the runtimes on this machine: its own
// list, components and views, with the use word and aliases of the group.
Command localServicesCommand(App& app) {
  Command cmd({
      .use = "services",
      .aliases = {"service", "svc"},
      .shortHelp = "Manage Tovra services locally.",
      .longHelp =
          "The tovra local services commands manage and modify the services in your project.",
  });
  // The three builders are the ones addServicesSubcommands also uses. The `true` asks for the
  // variant that works on this machine, so a change inside one of them reaches both trees.
  cmd.DeferCommands([&app](Command& cmd) {
    cmd.AddCommand(listServicesCommand(app, true));
    cmd.AddCommand(serviceComponentsCommand(app, true));
    cmd.AddCommand(viewsCommand(app, true));
  });
  return cmd;
}

// Fills the group for deployed services. A new subcommand that should also exist under `local` has
// to be added to localServicesCommand as well, since the two lists are kept separately.
static void addServicesSubcommands(App& app, Command& cmd) {
  // `false` selects the deployed variant of the builder that localServicesCommand calls with
  // `true`; the components and views commands below follow the same pattern.
  cmd.AddCommand(listServicesCommand(app, false));
  cmd.AddCommand(getServiceCommand(app));
  cmd.AddCommand(deployServicesCommand(app));
  cmd.AddCommand(editServiceCommand(app));
  cmd.AddCommand(applyServiceCommand(app));
  cmd.AddCommand(exportServiceCommand(app));
  cmd.AddCommand(restartServicesCommand(app));
  cmd.AddCommand(exposeServicesCommand(app));
  cmd.AddCommand(unexposeServicesCommand(app));
  cmd.AddCommand(deleteServicesCommand(app));
  cmd.AddCommand(restoreServiceCommand(app));
  cmd.AddCommand(pauseServiceCommand(app));
  cmd.AddCommand(resumeServiceCommand(app));
  cmd.AddCommand(logsCommand(app, true));
  cmd.AddCommand(jwtCommand(app));
  cmd.AddCommand(serviceComponentsCommand(app, false));
  cmd.AddCommand(viewsCommand(app, false));
  cmd.AddCommand(serviceDataCommand(app));
  cmd.AddCommand(serviceProxyCommand(app));
}

}  // namespace tovra::cmd
