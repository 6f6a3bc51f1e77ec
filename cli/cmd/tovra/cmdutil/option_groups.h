// The option groups of project-scoped commands: the --project, --owner,
// --region, --all-regions and --force-* flags, their resolution into the
// project's name, its regions and the selected region, the run against one
// region's resource client or against every region in turn, and the checks
// that keep a multi-region resource's global-or-regional mode consistent;
// and --organization for the commands that act on an organization.
//
// A command's options record derives from the group it needs and is built
// with newCommand (command_options.h); the group's `addFlags` and `validate`
// come first in the record's own:
//
//   struct restartServiceOptions : allRegionsResourceOpts {
//     using allRegionsResourceOpts::allRegionsResourceOpts;
//     base::Result<void> run(Command&, const Args& args) {
//       return withK8sClient([&](client::ConfiguredK8sClient& k8s) { ... });
//     }
//   };
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tovra/cmdutil/command_options.h"
#include "cli/internal/config/config.h"
#include "cli/internal/config/lookup.h"
#include "cli/internal/names/names.h"
#include "lib/base/error.h"
#include "lib/cmdline/command.h"

namespace tovra::client {
class ConfiguredK8sClient;
}
namespace tovra::projects::v1alpha {
class Region;
}
namespace tovra::deployment::v1alpha1 {
class SyncableResource;
}

namespace tovra::cmd {

using K8sFunc = std::function<base::Result<void>(client::ConfiguredK8sClient&)>;

// --project and --owner, for the commands that act on a project but on none
// of its regions (tokens, hostnames, role bindings): the project is looked up
// when the command needs it, and an --owner given without --project is passed
// on to the lookup.
struct projectFlagOpts : commandOptions {
  using commandOptions::commandOptions;

  std::string projectIDOrFriendlyNameFlag;  // --project
  std::string ownerIDOrFriendlyNameFlag;    // --owner

  void addFlags(cmdline::FlagSet& flags);
  // From the flags, TOVRA_PROJECT or the context.
  base::Result<names::ProjectName> currentProject();
  // The project's lookup-cache entry: its friendly name and owner. Refuses an
  // --owner without --project.
  base::Result<config::CachedProject> currentCachedProject();
};

// The project of a project-scoped command, resolved before it runs.
struct projectOpts : projectFlagOpts {
  using projectFlagOpts::projectFlagOpts;

  names::ProjectName projectName;  // set by resolve

  // From the flags, TOVRA_PROJECT or the context; an --owner needs --project.
  base::Result<void> resolve();
  base::Result<void> validate(Command&, const Args&) { return resolve(); }
  // The lookup-cache entry of the resolved project: its friendly name and owner.
  base::Result<config::CachedProject> cachedProject();
};

struct multiRegionResourceOpts : projectOpts {
  explicit multiRegionResourceOpts(App& app);
  ~multiRegionResourceOpts();

  std::string regionFlag;  // --region, a realm
  // The project's regions in the order of the region cache.
  std::vector<projects::v1alpha::Region> allRegions;
  // The selected region, one of allRegions; moved along by the all-regions loop.
  const projects::v1alpha::Region* region = nullptr;
  std::string regionID;  // the selected region's realm
  bool isPrimary = false;
  bool isRegional = false;  // --region was given

  void addFlags(cmdline::FlagSet& flags);
  base::Result<void> resolve();
  base::Result<void> validate(Command&, const Args&) { return resolve(); }
  // The resource client of the selected region, in the project's namespace.
  base::Result<client::ConfiguredK8sClient> getK8sClient();
  // Runs `f` against the selected region.
  base::Result<void> withK8sClient(const K8sFunc& f);
};

struct allRegionsResourceOpts : multiRegionResourceOpts {
  using multiRegionResourceOpts::multiRegionResourceOpts;

  bool allRegionsFlag = false;  // --all-regions

  void addFlags(cmdline::FlagSet& flags);
  base::Result<void> resolve();
  base::Result<void> validate(Command&, const Args&) { return resolve(); }
  // Runs `f` against the selected region, or with --all-regions against each
  // region in turn: a region that fails is reported and the others still run,
  // and the result then names the regions that failed.
  base::Result<void> withK8sClient(const K8sFunc& f);

  // Before acting on an existing resource; `verb` is "delete", "restore",
  // "pause" or "resume". May ask the user; "cancelled" on a No.
  base::Result<void> validateAllRegionsResourceSync(const deployment::v1alpha1::SyncableResource& r,
                                                    std::string_view verb);
  base::Result<void> validateDeleteResourceSync(const deployment::v1alpha1::SyncableResource& r);
};

// A bare allRegionsResourceOpts whose run step is `body` against the selected
// region, or each region in turn: for commands without flags of their own.
struct regionBodyOptions : allRegionsResourceOpts {
  using Body = base::Result<void> (*)(regionBodyOptions&, const client::ConfiguredK8sClient&,
                                      const Args&);
  regionBodyOptions(App& app, Body body) : allRegionsResourceOpts(app), body(body) {}
  Body body;
  base::Result<void> run(Command&, const Args& args) {
    return withK8sClient([&](client::ConfiguredK8sClient& k8s) { return body(*this, k8s, args); });
  }
};

struct singleRegionResourceOpts : multiRegionResourceOpts {
  using multiRegionResourceOpts::multiRegionResourceOpts;

  bool forceGlobalFlag = false;    // --force-global
  bool forceRegionalFlag = false;  // --force-regional

  void addFlags(cmdline::FlagSet& flags);
  base::Result<void> resolve();
  base::Result<void> validate(Command&, const Args&) { return resolve(); }

  // The realm of the first region marked primary, else of the first region.
  std::string getPrimaryRegionName() const;
  // Before updating an existing resource; may change its mode (the caller
  // writes it afterwards) and may ask the user; "cancelled" on a No.
  base::Result<void> validateAndUpdateResourceSync(deployment::v1alpha1::SyncableResource& r);
  // For a new resource: regional with --region, else left global.
  void initResourceSync(deployment::v1alpha1::SyncableResource& r) const;
};

// --organization: the organization a command acts on. Its usage text shows
// the configured organization, or asks for the flag when none is configured
// (see RequiresOrganizationUsage).
struct organizationOpts : commandOptions {
  explicit organizationOpts(App& app, std::string help = "name or ID for organization")
      : commandOptions(app), organizationHelp(std::move(help)) {}

  std::string organizationFlag;  // --organization
  std::string organizationHelp;
  names::OrganizationName organizationName;  // set by resolve

  void addFlags(cmdline::FlagSet& flags);
  // From the flag, TOVRA_ORGANIZATION or the context; with none, lists the
  // user's organizations as a hint and fails. Called by the command's run,
  // after the required-flag check, since it may take a call.
  base::Result<void> resolve();
};

// Has organizationUsage run each time the usage text of `cmd`, a command
// whose record is an organizationOpts, is produced.
void RequiresOrganizationUsage(App& app, cmdline::Command& cmd);

// The node of an organization command whose record `Opts` derives from
// organizationOpts, with the configured organization shown in its usage.
template <class Opts, class... Extra>
Command newOrganizationCommand(App& app, cmdline::CommandDef def, Extra&&... extra) {
  Command cmd = newCommand<Opts>(app, std::move(def), std::forward<Extra>(extra)...);
  RequiresOrganizationUsage(app, cmd);
  return cmd;
}
// What the usage text of such a command needs: loads the configuration when
// the pre-run step has not, then shows the configured organization's friendly
// name as the flag's default or, with none configured, asks for the flag on
// the usage line and marks it required.
base::Result<void> organizationUsage(App& app, cmdline::Command& cmd);

}  // namespace tovra::cmd
