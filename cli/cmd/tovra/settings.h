// The front half that project-scoped commands share: the --project, --owner,
// --region, --all-regions and --force-* flags, their resolution into the
// project's name, its regions and the selected region, the run against one
// region's resource client or against every region in turn, and the checks
// that keep a multi-region resource's global-or-regional mode consistent.
// Also the lookups of commands without an option group (current project,
// organization, user) and the error hook that main runs after a failure.
//
// A command embeds one group in its options record and wires it like this
// (the record must outlive the command, so keep it in a shared_ptr that the
// command's functions capture):
//
//   struct restartServiceOptions : allRegionsResourceOpts { ... };
//   auto o = std::make_shared<restartServiceOptions>();
//   Command cmd({.use = "restart SERVICE", ...,
//                .run = o->toCommand(app, [&app, o](allRegionsResourceOpts&, const Args& args) {
//                  return o->withK8sClient(app, [&](client::ConfiguredK8sClient& k8s) { ... });
//                }),
//                .persistentPreRun = o->preRunCheck(app)});
//   o->addFlags(cmd.flags());
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/command/app.h"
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

using command::App;

using K8sFunc = std::function<base::Result<void>(client::ConfiguredK8sClient&)>;

// A pre-run check of a command: runs the program's pre-run step (the nearest
// persistentPreRun above the command that carries this one) and then `check`,
// so that `check` sees the configuration, the client and the printer.
cmdline::RunFunc preRunCheck(cmdline::RunFunc check);

struct projectOpts {
  std::string projectIDOrFriendlyNameFlag;  // --project
  std::string ownerIDOrFriendlyNameFlag;    // --owner
  names::ProjectName projectName;           // set by resolve

  void addFlags(cmdline::FlagSet& flags);
  base::Result<void> resolve(App& app);
};

struct multiRegionResourceOpts : projectOpts {
  multiRegionResourceOpts();
  ~multiRegionResourceOpts();
  // Flags are bound to the fields and `region` points into `allRegions`.
  multiRegionResourceOpts(const multiRegionResourceOpts&) = delete;
  multiRegionResourceOpts& operator=(const multiRegionResourceOpts&) = delete;

  std::string regionFlag;  // --region, a realm
  // The project's regions in the order of the region cache.
  std::vector<projects::v1alpha::Region> allRegions;
  // The selected region, one of allRegions; moved along by the all-regions loop.
  const projects::v1alpha::Region* region = nullptr;
  std::string regionID;  // the selected region's realm
  bool isPrimary = false;
  bool isRegional = false;  // --region was given

  void addFlags(cmdline::FlagSet& flags);
  base::Result<void> resolve(App& app);
  // The resource client of the selected region, in the project's namespace.
  base::Result<client::ConfiguredK8sClient> getK8sClient(App& app);
  // Runs `f` against the selected region.
  base::Result<void> withK8sClient(App& app, const K8sFunc& f);
};

// What the two outer groups give the command built on them: `validate` as its
// pre-run check and `toCommand` as its run step.
template <class Self>
struct groupCommand {
  using Body = std::function<base::Result<void>(Self&, const cmdline::Args&)>;

  base::Result<void> validate(App& app, cmdline::Command&, const cmdline::Args&) {
    return self().resolve(app);
  }
  // validate, as the command's persistentPreRun (see preRunCheck).
  cmdline::RunFunc preRunCheck(App& app) {
    return cmd::preRunCheck([this, &app](cmdline::Command& c, const cmdline::Args& args) {
      return validate(app, c, args);
    });
  }
  cmdline::RunFunc toCommand(App&, Body body) {
    return [this, body = std::move(body)](cmdline::Command&, const cmdline::Args& args) {
      return body(self(), args);
    };
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

struct allRegionsResourceOpts : multiRegionResourceOpts, groupCommand<allRegionsResourceOpts> {
  bool allRegionsFlag = false;  // --all-regions

  void addFlags(cmdline::FlagSet& flags);
  base::Result<void> resolve(App& app);
  // Runs `f` against the selected region, or with --all-regions against each
  // region in turn: a region that fails is reported and the others still run,
  // and the result then names the regions that failed.
  base::Result<void> withK8sClient(App& app, const K8sFunc& f);

  // Before acting on an existing resource; `verb` is "delete", "restore",
  // "pause" or "resume". May ask the user; "cancelled" on a No.
  base::Result<void> validateAllRegionsResourceSync(App& app,
                                                    const deployment::v1alpha1::SyncableResource& r,
                                                    std::string_view verb);
  base::Result<void> validateDeleteResourceSync(App& app,
                                                const deployment::v1alpha1::SyncableResource& r);
};

struct singleRegionResourceOpts : multiRegionResourceOpts, groupCommand<singleRegionResourceOpts> {
  bool forceGlobalFlag = false;    // --force-global
  bool forceRegionalFlag = false;  // --force-regional

  void addFlags(cmdline::FlagSet& flags);
  base::Result<void> resolve(App& app);

  // The realm of the first region marked primary, else of the first region.
  std::string getPrimaryRegionName() const;
  // Before updating an existing resource; may change its mode (the caller
  // writes it afterwards) and may ask the user; "cancelled" on a No.
  base::Result<void> validateAndUpdateResourceSync(App& app,
                                                   deployment::v1alpha1::SyncableResource& r);
  // For a new resource: regional with --region, else left global.
  void initResourceSync(deployment::v1alpha1::SyncableResource& r) const;
};

// Plain --project and --owner flags, for commands without an option group.
void addProjectAndOwnerFlags(cmdline::FlagSet& flags);

// Adds --organization (help `help`, or "name or ID for organization") and has
// organizationUsage run each time the command's usage text is produced.
void RequiresOrganizationUsage(App& app, cmdline::Command& cmd, std::string_view help);
// What the usage text of such a command needs: loads the configuration when
// the pre-run step has not, then shows the configured organization's friendly
// name as the flag's default or, with none configured, asks for the flag on
// the usage line and marks it required.
base::Result<void> organizationUsage(App& app, cmdline::Command& cmd);

// The command's project from its --project and --owner flags, TOVRA_PROJECT
// or the context.
base::Result<names::ProjectName> currentProject(App& app, cmdline::Command& cmd);
base::Result<config::CachedProject> currentCachedProject(App& app, cmdline::Command& cmd);
// From --organization, TOVRA_ORGANIZATION or the context; with none, lists
// the user's organizations as a hint and fails.
base::Result<names::OrganizationName> currentOrganization(App& app, cmdline::Command& cmd);

// The principal of a new role binding, given exactly one of `user` (a
// "users/{userId}" name), `username` and `email`. Searches the bindings of
// the organization, or of the current project and then its owning
// organization.
base::Result<names::UserName> findUser(App& app, cmdline::Command& cmd, const names::UserName& user,
                                       const std::string& username, const std::string& email,
                                       const names::OrganizationName& organization);

base::Result<names::ProjectName> getProjectByIDOrName(App& app, std::string_view idOrName);
base::Result<names::OrganizationName> getOrganizationByIDOrName(App& app,
                                                                std::string_view idOrName);
base::Result<config::OrganizationLookup> getOrganizationInfoByIDOrName(App& app,
                                                                       std::string_view idOrName);

// The failed command's project without any remote call; empty when unknown.
names::ProjectName maybeCurrentProject(App& app, cmdline::Command& cmd);
// The error hook: a Forbidden from a region checks the project and clears the
// project and region caches; an Unauthorized drops the cached access token.
void handleK8sServiceError(App& app, const names::ProjectName& project, const base::Error& err);
// What main runs on its exit path after `cmd` failed with `err`: the hook,
// unless the configuration was never loaded or a prompt failed.
void runErrorHook(App& app, cmdline::Command& cmd, const base::Error& err);

// Rewrites of the waiting message of a service's container, tried in order.
struct transformRule {
  std::string pattern;      // RE2
  std::string replacement;  // $1, $2 are the pattern's groups
};
const std::vector<transformRule>& transformRules();

}  // namespace tovra::cmd
