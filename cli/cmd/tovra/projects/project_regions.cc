// `projects regions`: the regions a project runs in and which is primary.
#include <string>
#include <vector>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/projects/project.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/projects.h"
#include "cli/internal/config/config.h"
#include "cli/internal/printer/printer.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {
namespace {

// Lets a user list a project's regions and choose the primary one, while keeping the local region
// cache in step with the server. Both commands work on the current project: the list is fetched
// and stored in the cache, and a change of the primary region clears that cache. Other commands
// can read the cached regions, so a new command that changes regions has to clear it as well.
struct setPrimaryRegionOptions : commandOptions {
  explicit setPrimaryRegionOptions(App& app) : commandOptions(app), project(app) {}

  projectOpts project;
  void addFlags(cmdline::FlagSet& flags) { project.addFlags(flags); }
  base::Result<void> run(Command&, const Args& args) {
    names::ProjectName projectName = TRY(project.currentProject());
    // The region name isn't checked locally. If the server refuses it, TRY returns that error and
    // the cache stays as it was.
    TRY(client::Projects(*TRY(app.managementClient()))
            .SetProjectPrimaryRegion(projectName.Realm(args[0])));
    // Every cached list carries the old primary mark; the next command fetches again.
    TRY(TRY(app.conf())->ClearRegionCache());
    app.print().Infof("Primary region updated.");
    return {};
  }
};

// Refreshes the cache as a side effect, so running `list` also renews what other commands read
// from it.
struct listProjectRegionsOptions : commandOptions {
  explicit listProjectRegionsOptions(App& app) : commandOptions(app), project(app) {}

  projectOpts project;
  void addFlags(cmdline::FlagSet& flags) { project.addFlags(flags); }
  base::Result<void> run(Command&, const Args&) {
    names::ProjectName projectName = TRY(project.currentProject());
    // Calls GetRegions rather than the cached variant, so the list shows the server's current
    // state.
    std::vector<projects::v1alpha::Region> regions =
        TRY(client::Projects(*TRY(app.managementClient())).GetRegions(projectName));
    // Stored before printing: if the cache can't be written, the command ends with that error and
    // prints no list.
    TRY(TRY(app.conf())->SetRegionCache(projectName, regions));
    return app.print().Object(regions);
  }
};

}  // namespace

Command projectRegionsCommand(App& app) {
  Command cmd({
      .use = "regions",
      .aliases = {"region"},
      .shortHelp = "Manage the regions for your Tovra project",
      .longHelp = "Manage the regions for your Tovra project.",
  });
  // ExactArgs(1) guarantees the args[0] that run reads.
  cmd.AddCommand(newCommand<setPrimaryRegionOptions>(
      app, {
               .use = "set-primary REGION",
               .shortHelp = "Set the primary region for the project",
               .longHelp = "Set the primary region for the project.",
               .args = cmdline::ExactArgs(1),
           }));
  cmd.AddCommand(newCommand<listProjectRegionsOptions>(
      app, {
               .use = "list",
               .shortHelp = "List the regions for the project",
               .longHelp = "List the regions for the project.",
               .args = cmdline::ArbitraryArgs(),
           }));
  return cmd;
}

}  // namespace tovra::cmd
