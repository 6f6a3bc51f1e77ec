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
  root.AddCommand(authCommand(app));
  root.AddCommand(organizationCommand(app));
  root.AddCommand(regionCommand(app));
  root.AddCommand(projectCommand(app));
  root.AddCommand(roleCommand(app));
  root.AddCommand(configCommand(app));
  root.AddCommand(dockerCommand(app));
  root.AddCommand(quickstartCommand(app));
  root.AddCommand(secretCommand(app));
  root.AddCommand(servicesCommand(app));
  root.AddCommand(storesCommand(app));
  root.AddCommand(logsCommand(app, false));
  root.AddCommand(routesCommand(app));
  root.AddCommand(containerRegistryCommand(app));
  root.AddCommand(localCommand(app));
  return root;
}

}  // namespace tovra::cmd
