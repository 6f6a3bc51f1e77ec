// The option groups of project-scoped commands: the --project, --owner,
// --region, --all-regions and --force-* flags, their resolution into the
// project's name, its regions and the selected region, the run against one
// region's resource client or against every region in turn, and the checks
// that keep a multi-region resource's global-or-regional mode consistent;
// and --organization for the commands that act on an organization.
//
// A command's options record holds the group it needs as a member named
// after what it selects (`region`, `project`, `organization`) and is built
// with newCommand (command_options.h); a record that names its region group
// in `group` has newCommand register the group's flags, resolve it as the
// pre-run check and run the record's body against each target, where the
// record has no step of its own for these:
//
//   struct restartServiceOptions : commandOptions {
//     explicit restartServiceOptions(App& app) : commandOptions(app), region(app) {}
//     allRegionsResourceOpts region;
//     static constexpr auto group = &restartServiceOptions::region;
//     base::Result<void> run(const RegionTarget& target, const Args& args) { ... }
//   };
//
// What the group resolves reaches the body in its RegionTarget; a body never
// reads it off the group.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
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

// The project a command acts on, as its flags, TOVRA_PROJECT or the context
// name it.
struct ResolvedProject {
  names::ProjectName name;
};

// What a region group's resolve() finds, once, before the command runs: the
// project, its regions in the order of the region cache and the selected one.
struct RegionSelection {
  ResolvedProject project;
  std::vector<projects::v1alpha::Region> allRegions;
  std::size_t selected = 0;  // the selected region's index in allRegions
  std::string realm;         // its realm, as --region gave it
  bool isPrimary = false;    // it is the project's primary
  bool isRegional = false;   // --region was given

  const projects::v1alpha::Region& selectedRegion() const;
  // The realm of the first region marked primary, else of the first region.
  std::string primaryRegionName() const;
};

// One region a command's body runs in: the region's resource client, in the
// project's namespace, the region and whether it is the project's primary,
// and what the group resolved. The all-regions loop makes one for each region
// in turn.
struct RegionTarget {
  const client::ConfiguredK8sClient& client;
  const projects::v1alpha::Region& region;
  std::string realm;
  bool isPrimary = false;
  const RegionSelection& selection;
};

using TargetFunc = std::function<base::Result<void>(const RegionTarget&)>;

// --project and --owner. Commands that act on a project but on none of its
// regions (tokens, hostnames, role bindings) look the project up when they
// need it; an --owner given without --project is passed on to the lookup.
struct projectOpts {
  explicit projectOpts(App& app) : app(app) {}
  projectOpts(const projectOpts&) = delete;
  projectOpts& operator=(const projectOpts&) = delete;

  App& app;
  std::string projectIDOrFriendlyNameFlag;  // --project
  std::string ownerIDOrFriendlyNameFlag;    // --owner

  void addFlags(cmdline::FlagSet& flags);
  // From the flags, TOVRA_PROJECT or the context; an --owner needs --project.
  base::Result<ResolvedProject> resolve();
  // From the flags, TOVRA_PROJECT or the context.
  base::Result<names::ProjectName> currentProject();
  // The project's lookup-cache entry: its friendly name and owner. Refuses an
  // --owner without --project.
  base::Result<config::CachedProject> currentCachedProject();
};

// The lookup-cache entry of a resolved project: its friendly name and owner.
base::Result<config::CachedProject> cachedProject(App& app, const ResolvedProject& project);

// --project, --owner and --region: the project, its regions and the selected
// region, resolved once before the command runs and left as they are by the
// all-regions loop, which hands each region to the body as a RegionTarget.
struct multiRegionResourceOpts {
  explicit multiRegionResourceOpts(App& app);
  ~multiRegionResourceOpts();
  multiRegionResourceOpts(const multiRegionResourceOpts&) = delete;
  multiRegionResourceOpts& operator=(const multiRegionResourceOpts&) = delete;

  App& app;
  projectOpts project;
  std::string regionFlag;  // --region, a realm

  void addFlags(cmdline::FlagSet& flags);
  // What the body of the command is given; kept by the group, which runs the
  // body with it. Never null.
  base::Result<const RegionSelection*> resolve();
  // Runs `f` against the selected region; `out` takes what building the
  // region's client reports (standard output).
  base::Result<void> withK8sClient(const TargetFunc& f);
  base::Result<void> withK8sClient(const TargetFunc& f, std::ostream& out);

 protected:
  // What resolve found, for the groups built on this one.
  const RegionSelection& selection() const { return *selection_; }

 private:
  std::unique_ptr<RegionSelection> selection_;
};

struct allRegionsResourceOpts : multiRegionResourceOpts {
  using multiRegionResourceOpts::multiRegionResourceOpts;

  bool allRegionsFlag = false;  // --all-regions

  void addFlags(cmdline::FlagSet& flags);
  base::Result<const RegionSelection*> resolve();
  // Runs `f` against the selected region, or with --all-regions against each
  // region in turn: a region that fails is reported and the others still run,
  // and the result then names the regions that failed.
  base::Result<void> withK8sClient(const TargetFunc& f);

  // Before acting on an existing resource in `target`; `verb` is "delete",
  // "restore", "pause" or "resume". May ask the user; "cancelled" on a No.
  base::Result<void> validateAllRegionsResourceSync(const RegionTarget& target,
                                                    const deployment::v1alpha1::SyncableResource& r,
                                                    std::string_view verb);
  base::Result<void> validateDeleteResourceSync(const RegionTarget& target,
                                                const deployment::v1alpha1::SyncableResource& r);
};

// The record of a command on allRegionsResourceOpts without flags of its own:
// `body` is its run step, against the selected region or each region in turn.
struct regionBodyOptions : commandOptions {
  using Body = base::Result<void> (*)(regionBodyOptions&, const RegionTarget&, const Args&);
  regionBodyOptions(App& app, Body body) : commandOptions(app), region(app), body(body) {}
  allRegionsResourceOpts region;
  static constexpr auto group = &regionBodyOptions::region;
  Body body;
  base::Result<void> run(const RegionTarget& target, const Args& args) {
    return body(*this, target, args);
  }
};

struct singleRegionResourceOpts : multiRegionResourceOpts {
  using multiRegionResourceOpts::multiRegionResourceOpts;

  bool forceGlobalFlag = false;    // --force-global
  bool forceRegionalFlag = false;  // --force-regional

  void addFlags(cmdline::FlagSet& flags);
  base::Result<const RegionSelection*> resolve();

  // Before updating an existing resource in `target`; may change its mode
  // (the caller writes it afterwards) and may ask the user; "cancelled" on a
  // No.
  base::Result<void> validateAndUpdateResourceSync(const RegionTarget& target,
                                                   deployment::v1alpha1::SyncableResource& r);
  // For a new resource in `target`: regional with --region, else left global.
  static void initResourceSync(const RegionTarget& target,
                               deployment::v1alpha1::SyncableResource& r);
};

// --organization: the organization a command acts on. Its usage text shows
// the configured organization, or asks for the flag when none is configured
// (see RequiresOrganizationUsage).
struct organizationOpts {
  explicit organizationOpts(App& app, std::string help = "name or ID for organization")
      : app(app), organizationHelp(std::move(help)) {}
  organizationOpts(const organizationOpts&) = delete;
  organizationOpts& operator=(const organizationOpts&) = delete;

  App& app;
  std::string organizationFlag;  // --organization
  std::string organizationHelp;

  void addFlags(cmdline::FlagSet& flags);
  // From the flag, TOVRA_ORGANIZATION or the context; with none, lists the
  // user's organizations as a hint and fails. May take a call.
  base::Result<names::OrganizationName> resolve();
};

// Has organizationUsage run each time the usage text of `cmd`, a command
// whose record holds an organizationOpts, is produced.
void RequiresOrganizationUsage(App& app, cmdline::Command& cmd);

// The node of an organization command whose record `Opts` holds an
// organizationOpts, with the configured organization shown in its usage.
template <class Opts, class... Extra>
Command newOrganizationCommand(App& app, cmdline::CommandDef def, Extra&&... extra) {
  Command cmd = newCommand<Opts>(app, std::move(def), std::forward<Extra>(extra)...);
  RequiresOrganizationUsage(app, cmd);
  return cmd;
}
// What the usage text of such a command, declared with the usage line `use`,
// needs: shows the configured organization's friendly name as the flag's default or, with none
// configured, asks for the flag on the usage line and marks it required.
base::Result<void> organizationUsage(App& app, cmdline::Command& cmd, const std::string& use);

}  // namespace tovra::cmd
