// The `services` group and its namesake under `local`.
#include "cli/cmd/tovra/services/proxy/proxy.h"
#include "cli/cmd/tovra/services/shared/service.h"

namespace tovra::cmd {

static void addServicesSubcommands(App& app, Command& cmd);

Command servicesCommand(App& app) {
  Command cmd({
      .use = "services",
      .aliases = {"service", "svc"},
      .shortHelp = "Manage and deploy services on Tovra.",
      .longHelp = "The tovra services commands manage and modify the services in your project.",
  });
  cmd.deferCommands([&app](Command& cmd) { addServicesSubcommands(app, cmd); });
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
  cmd.deferCommands([&app](Command& cmd) {
    cmd.addCommand(listServicesCommand(app, true));
    cmd.addCommand(serviceComponentsCommand(app, true));
    cmd.addCommand(viewsCommand(app, true));
  });
  return cmd;
}

static void addServicesSubcommands(App& app, Command& cmd) {
  cmd.addCommand(listServicesCommand(app, false));
  cmd.addCommand(getServiceCommand(app));
  cmd.addCommand(deployServicesCommand(app));
  cmd.addCommand(editServiceCommand(app));
  cmd.addCommand(applyServiceCommand(app));
  cmd.addCommand(exportServiceCommand(app));
  cmd.addCommand(restartServicesCommand(app));
  cmd.addCommand(exposeServicesCommand(app));
  cmd.addCommand(unexposeServicesCommand(app));
  cmd.addCommand(deleteServicesCommand(app));
  cmd.addCommand(restoreServiceCommand(app));
  cmd.addCommand(pauseServiceCommand(app));
  cmd.addCommand(resumeServiceCommand(app));
  cmd.addCommand(logsCommand(app, true));
  cmd.addCommand(jwtCommand(app));
  cmd.addCommand(serviceComponentsCommand(app, false));
  cmd.addCommand(viewsCommand(app, false));
  cmd.addCommand(serviceDataCommand(app));
  cmd.addCommand(serviceProxyCommand(app));
}

}  // namespace tovra::cmd
