// `projects regions`: the regions a project runs in and which is primary.
#include <string>
#include <vector>

#include "cli/cmd/tovra/commands.h"
#include "cli/cmd/tovra/settings.h"
#include "cli/internal/client/client.h"
#include "cli/internal/config/config.h"
#include "cli/internal/printer/printer.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {
namespace {

// Changes the primary region on the platform first and touches the local cache only after that
// succeeded; a refused change returns early and leaves the cache as it was.
base::Result<void> projectRegionsSetPrimary(App& app, Command& cmd, const std::string& realm) {
  names::ProjectName project = TRY(currentProject(app, cmd));
  TRY(app.managementClient->SetProjectPrimaryRegion(project.Realm(realm)));
  // Every cached list carries the old primary mark; the next command fetches again.
  TRY(app.conf->ClearRegionCache());
  app.print->Infof("Primary region updated.");
  return {};
}

base::Result<void> projectRegionsList(App& app, Command& cmd) {
  names::ProjectName project = TRY(currentProject(app, cmd));
  // Asks the platform directly rather than through GetCachedRegions, so the listing shows the
  // present state.
  std::vector<projects::v1alpha::Region> regions = TRY(app.managementClient->GetRegions(project));
  // Stores the fresh list before printing it. If the cache cannot be written, the command ends
  // with that error and prints no list.
  TRY(app.conf->SetRegionCache(project, regions));
  return app.print->Object(regions);
}

}  // namespace

// Both run lambdas keep `app` by reference, so it has to outlive the command tree.
Command projectRegionsCommand(App& app) {
  Command cmd({
      .use = "regions",
      .aliases = {"region"},
      .shortHelp = "Manage the regions for your Tovra project",
      .longHelp = "Manage the regions for your Tovra project.",
  });
  // addCommand returns the child as stored in `cmd`; the project flags are attached through that
  // reference and thus belong to the subcommand, not to the `regions` group.
  Command& setPrimary = cmd.addCommand({
      .use = "set-primary REGION",
      .shortHelp = "Set the primary region for the project",
      .longHelp = "Set the primary region for the project.",
      .args = cmdline::exactArgs(1),
      .run = [&app](
                 Command& c,
                 const cmdline::Args& args) { return projectRegionsSetPrimary(app, c, args[0]); },
  });
  setPrimary.deferFlags([](Command& c) { addProjectAndOwnerFlags(c.flags()); });
  Command& list = cmd.addCommand({
      .use = "list",
      .shortHelp = "List the regions for the project",
      .longHelp = "List the regions for the project.",
      .args = cmdline::arbitraryArgs(),
      .run = [&app](Command& c, const cmdline::Args&) { return projectRegionsList(app, c); },
  });
  list.deferFlags([](Command& c) { addProjectAndOwnerFlags(c.flags()); });
  return cmd;
}

}  // namespace tovra::cmd
