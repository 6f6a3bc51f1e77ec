/*
 * Builds the top of the command tree. The root is made first with its name and help text, then the
 * command of each group is built from the same App and added beneath it, and the finished tree is
 * returned by value. No command runs here; a new group shows up in the CLI once its factory's
 * result is added to the root.
 */
#include "cli/internal/command/root.h"
#include "cli/cmd/tovra/auth/auth.h"
#include "cli/cmd/tovra/commands.h"
#include "cli/cmd/tovra/config/config.h"
#include "cli/cmd/tovra/docker/docker.h"
#include "cli/cmd/tovra/local/local.h"
#include "cli/cmd/tovra/logs/logs.h"
#include "cli/cmd/tovra/organizations/organization.h"
#include "cli/cmd/tovra/projects/project.h"
#include "cli/cmd/tovra/quickstart/quickstart.h"
#include "cli/cmd/tovra/regions/region.h"
#include "cli/cmd/tovra/registry/container_registry.h"
#include "cli/cmd/tovra/roles/role.h"
#include "cli/cmd/tovra/routes/routes.h"
#include "cli/cmd/tovra/secrets/secret.h"
#include "cli/cmd/tovra/services/services.h"
#include "cli/cmd/tovra/stores/stores.h"
#include "cli/internal/util/deployment.h"

namespace tovra::cmd {

Command createRootCommand(App& app) {
  // The help text takes its documentation address from app.getenv, so the App's environment lookup
  // has to be in place before this call.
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
