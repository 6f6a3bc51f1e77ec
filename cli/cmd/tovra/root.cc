#include "cli/internal/command/root.h"
#include "cli/cmd/tovra/commands.h"
#include "cli/internal/util/deployment.h"

namespace tovra::cmd {

Command createRootCommand(App& app) {
  Command root = command::InitRootCommand(
      app, "tovra", "Tovra control",
      "Welcome to the Tovra CLI, for more information on its usage please visit the "
      "documentation " +
          util::DocsURL(app.getenv) + "/reference/cli/index.html.");
  root.addCommand(authCommand(app));
  root.addCommand(organizationCommand(app));
  root.addCommand(regionCommand(app));
  root.addCommand(projectCommand(app));
  root.addCommand(roleCommand(app));
  root.addCommand(configCommand(app));
  root.addCommand(dockerCommand(app));
  root.addCommand(quickstartCommand(app));
  root.addCommand(secretCommand(app));
  root.addCommand(servicesCommand(app));
  root.addCommand(storesCommand(app));
  root.addCommand(logsCommand(app, false));
  root.addCommand(routesCommand(app));
  root.addCommand(containerRegistryCommand(app));
  root.addCommand(localCommand(app));
  return root;
}

}  // namespace tovra::cmd
