/*
 * Turns the project, region and organization flags into what a command acts on, and runs the
 * command's body against one region or several. A region group's resolve comes first: it finds the
 * project, reads its regions and stores a RegionSelection, which withK8sClient then reads to build
 * a client and a RegionTarget for the body. The body passes that target back to the validate and
 * init methods, which compare the resource's global or regional mode with the flags and may ask
 * the user. The organization part stands apart and also rewrites the usage text.
 */
#include "cli/cmd/tovra/cmdutil/option_groups.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>

#include "cli/cmd/tovra/cmdutil/lookups.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/client/paging.h"
#include "cli/internal/client/projects.h"
#include "cli/internal/command/prompt.h"
#include "cli/internal/command/root.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/util/deployment.h"
#include "lib/k8s/status.h"
#include "operators/deployment/apis/tovra/v1alpha1/common.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {

using cmdline::Args;
using cmdline::Command;
using deployment::v1alpha1::ResourceSync;
using deployment::v1alpha1::SyncableResource;
using projects::v1alpha::Region;

namespace {

constexpr std::string_view kProjectUnset =
    "project is unset - set with `tovra config set project <project>` or pass using the "
    "--project flag";

std::string realmOf(const Region& r) { return names::ProjectRealm(r.name()).Realm(); }

// The first region marked primary, else the first of the list; null just for an empty list. The
// pointer points into `regions`, and callers subtract or compare it, so they must pass the stored
// vector and not a copy.
const Region* primaryRegion(const std::vector<Region>& regions) {
  for (const Region& r : regions)
    if (r.primary()) return &r;
  return regions.empty() ? nullptr : &regions.front();
}

// An error in building the client of a region says which region; one of the login does not.
base::Error namingTheRegion(std::string_view realm, base::Error e) {
  if (!e.as<client::UnusableRegion>()) return e;
  return base::wrapf(std::move(e), "region {}: {}", realm);
}

// A No becomes the error "cancelled", so callers can stop with TRY. A prompt that fails returns
// its own error, which the all-regions loop tells apart from a failure of the region.
base::Result<void> confirmOrCancel(App& app, std::string_view label) {
  bool yes = TRY(command::PromptGetConfirmation(app, "Are you sure you want to continue?", label));
  if (!yes) return base::failf("cancelled");
  return {};
}

// The project the flag names, or else the one the configuration names.
base::Result<std::string> wantedProject(const std::string& flag, const Lookups& l) {
  if (!flag.empty()) return flag;
  std::string project = l.conf.GetProjectID();
  if (project.empty()) return base::fail(base::Error(std::string(kProjectUnset)));
  return project;
}

}  // namespace

// --- projectOpts

void projectOpts::addFlags(cmdline::FlagSet& flags) {
  flags.StringVar(projectIDOrFriendlyNameFlag, "project", 0, "",
                  "project to use if not using the default configured project");
  flags.StringVar(ownerIDOrFriendlyNameFlag, "owner", 0, "",
                  "the owner of the project to use, needed if you have two projects with the "
                  "same name from different owners");
}

// An owner given without a project is not refused here: it goes to the lookup together with the
// configured project. The two methods below do refuse it.
base::Result<names::ProjectName> projectOpts::currentProject() {
  Lookups l = TRY(lookups(app));
  std::string project = TRY(wantedProject(projectIDOrFriendlyNameFlag, l));
  return config::cachedProjectIDLookup(l.conf, l.source, project, ownerIDOrFriendlyNameFlag);
}

base::Result<config::CachedProject> projectOpts::currentCachedProject() {
  std::string project = projectIDOrFriendlyNameFlag;
  // Tests the flag before the configured project is filled in, since afterwards a missing
  // --project could no longer be seen.
  if (project.empty() && !ownerIDOrFriendlyNameFlag.empty())
    return base::failf(
        "passing the --owner flag not supported without also setting a project or passing the "
        "--project flag");
  Lookups l = TRY(lookups(app));
  project = TRY(wantedProject(project, l));
  return config::cachedProjectLookup(l.conf, l.source, project, ownerIDOrFriendlyNameFlag);
}

base::Result<ResolvedProject> projectOpts::resolve() {
  if (projectIDOrFriendlyNameFlag.empty() && !ownerIDOrFriendlyNameFlag.empty())
    return base::failf("--{} flag requires --{} flag to be specified too", "owner", "project");
  return ResolvedProject{.name = TRY(currentProject())};
}

base::Result<config::CachedProject> cachedProject(App& app, const ResolvedProject& project) {
  Lookups l = TRY(lookups(app));
  // Searches by the resolved ID and not by friendly name, so there is no same-named project for an
  // owner to tell apart.
  return config::cachedProjectLookup(l.conf, l.source, project.name.ID(), "");
}

// --- multiRegionResourceOpts

multiRegionResourceOpts::multiRegionResourceOpts(App& app) : app(app), project(app) {}
// Defined here because the header only forward-declares Region, and destroying the selection's
// vector needs the complete type.
multiRegionResourceOpts::~multiRegionResourceOpts() = default;

void multiRegionResourceOpts::addFlags(cmdline::FlagSet& flags) {
  project.addFlags(flags);
  flags.StringVar(regionFlag, "region", 0, "", "region to use if project has more than one region");
}

// Needs a non-empty list; resolve ensures this by failing when the project has no regions.
const Region& RegionSelection::selectedRegion() const { return allRegions[selected]; }

std::string RegionSelection::primaryRegionName() const {
  const Region* r = primaryRegion(allRegions);
  return r ? realmOf(*r) : "";
}

base::Result<const RegionSelection*> multiRegionResourceOpts::resolve() {
  // Drops the earlier selection first, so a resolve that fails leaves none behind. selection()
  // dereferences the pointer unchecked, so withK8sClient may run only after a resolve that
  // succeeded.
  selection_.reset();
  RegionSelection s;
  s.project = TRY(project.resolve());
  const names::ProjectName& projectName = s.project.name;
  s.allRegions = TRY(client::Projects(*TRY(app.managementClient())).GetCachedRegions(projectName));
  if (s.allRegions.empty()) return base::failf("no regions configured for project");

  // Without --region the primary is selected, and its index is its pointer's distance from the
  // start of the vector: with regions a and b, b marked primary, that is 1. The list is known to
  // be non-empty here, so the pointer is not null.
  if (regionFlag.empty()) {
    // A project without a region marked primary has its first one as primary.
    s.selected = static_cast<std::size_t>(primaryRegion(s.allRegions) - s.allRegions.data());
    s.realm = realmOf(s.selectedRegion());
    s.isPrimary = true;
  } else {
    s.isRegional = true;
    // The realm as --region gave it.
    s.realm = regionFlag;
    // Regions are compared by full resource name, so the realm from the flag is first expanded
    // with the project's name.
    std::string wanted = projectName.Realm(regionFlag).String();
    bool found = false, anyPrimary = false;
    for (std::size_t i = 0; i < s.allRegions.size(); ++i) {
      const Region& r = s.allRegions[i];
      if (r.name() == wanted) {
        s.selected = i;
        s.isPrimary = r.primary();
        found = true;
      }
      // The loop has no break after a match, because this must cover the whole list before the
      // fallback below can rely on it.
      anyPrimary = anyPrimary || r.primary();
    }
    if (!found) return base::failf("region {} not found for project", regionFlag);
    // Keeps to the rule of primaryRegion: when no region is marked, the first counts as primary.
    // With a and b both unmarked, --region a is primary and --region b is not.
    if (!anyPrimary && wanted == s.allRegions.front().name()) s.isPrimary = true;
  }
  // Stored only once everything has succeeded. The returned pointer stays owned by the group and
  // is valid until the next resolve or the group's destruction.
  selection_ = std::make_unique<RegionSelection>(std::move(s));
  return selection_.get();
}

base::Result<void> multiRegionResourceOpts::withK8sClient(const TargetFunc& f) {
  return withK8sClient(f, app.io.out);
}

base::Result<void> multiRegionResourceOpts::withK8sClient(const TargetFunc& f, std::ostream& out) {
  const RegionSelection& s = selection();
  const Region& r = s.selectedRegion();
  auto k8s = client::GetK8sClient(*TRY(app.managementClient()), s.project.name, &r, out);
  if (!k8s) return base::fail(namingTheRegion(s.realm, std::move(k8s.error())));
  // The target refers to the group's selection rather than copying it, so `f` should not keep the
  // target after it returns.
  return f(RegionTarget{
      .client = *k8s, .region = r, .realm = s.realm, .isPrimary = s.isPrimary, .selection = s});
}

// --- allRegionsResourceOpts

void allRegionsResourceOpts::addFlags(cmdline::FlagSet& flags) {
  multiRegionResourceOpts::addFlags(flags);
  flags.BoolVar(allRegionsFlag, "all-regions", 0, false, "run the command on all regions");
}

base::Result<const RegionSelection*> allRegionsResourceOpts::resolve() {
  const RegionSelection* s = TRY(multiRegionResourceOpts::resolve());
  // Checked after the base resolve, so an unknown region or project is reported ahead of the flag
  // conflict.
  if (s->isRegional && allRegionsFlag)
    return base::failf("--{} and --{} cannot be used together", "region", "all-regions");
  return s;
}

// Hides the base method rather than overriding it, as neither is virtual: called through a
// multiRegionResourceOpts reference, --all-regions would have no effect.
base::Result<void> allRegionsResourceOpts::withK8sClient(const TargetFunc& f) {
  if (!allRegionsFlag) return multiRegionResourceOpts::withK8sClient(f);
  // Every region runs even when one fails; the failures are reported as they
  // happen and again, together, in the result. --quiet silences the reports,
  // so the result then says why each region failed. A region whose client
  // cannot be built ends the loop, and the result says why, report or not.
  const bool reported = !app.print().quiet();
  const RegionSelection& s = selection();
  std::vector<std::string> failed;
  // Set once an entry of `failed` may carry an error text. It picks "; " as the separator, since
  // such a text can contain commas itself.
  bool withCauses = !reported;
  std::optional<base::Error> firstFailure;
  std::size_t visited = 0;
  for (const Region& r : s.allRegions) {
    // Counted before the client is built, so a region whose client fails is listed as failed and
    // not also as not run.
    ++visited;
    auto k8s = client::GetK8sClient(*TRY(app.managementClient()), s.project.name, &r, app.io.out);
    if (!k8s) {
      // An error that does not concern this region, such as one of the login, is returned
      // unchanged if no region has failed so far. After an earlier failure it goes into the
      // summary instead, so that failure is not lost.
      if (failed.empty() && !k8s.error().as<client::UnusableRegion>())
        return base::fail(k8s.error());
      // The text has to be read before the error is moved into firstFailure below.
      failed.push_back(realmOf(r) + ": " + k8s.error().text());
      withCauses = true;
      if (!firstFailure) firstFailure = std::move(k8s.error());
      break;
    }
    // Compares addresses, which works because `r` is a reference into the same vector that
    // primaryRegion searches. A copy in the loop would make this false for each region.
    RegionTarget target{.client = *k8s,
                        .region = r,
                        .realm = realmOf(r),
                        .isPrimary = &r == primaryRegion(s.allRegions),
                        .selection = s};
    const std::string& regionID = target.realm;
    app.print().info(printer::messagef("Region: {}", regionID));
    if (auto result = f(target); !result) {
      // A prompt that could not run ends the command, as it would in one region.
      if (result.error().as<command::PromptFailed>()) return result;
      app.print().info(printer::messagef("Error running command in region {}: {}", regionID,
                                         result.error().text()));
      // A region already reported above is listed by realm alone; under --quiet its cause is
      // added, as nothing else would show it.
      failed.push_back(reported ? regionID : regionID + ": " + result.error().text());
      if (!firstFailure) firstFailure = std::move(result.error());
    }
    app.print().info("");
  }
  // Past this point firstFailure is set, because both places that add to `failed` also fill it
  // when it is empty.
  if (failed.empty()) return {};
  // With regions a, b and c, reports on and only b's body failing, the text is "the command failed
  // in 1 of 3 regions: b". If a's body fails and then b's client cannot be built, it is "the
  // command failed in 2 of 3 regions: a; b: " with b's cause, then "; not run in c".
  std::string text = fmt::format("the command failed in {} of {} regions: {}", failed.size(),
                                 s.allRegions.size(), fmt::join(failed, withCauses ? "; " : ", "));
  if (visited < s.allRegions.size()) {
    std::vector<std::string> notRun;
    for (std::size_t i = visited; i < s.allRegions.size(); ++i)
      notRun.push_back(realmOf(s.allRegions[i]));
    text += fmt::format("; not run in {}", fmt::join(notRun, ", "));
  }
  // The first failure stays reachable, so that the error hook sees what a
  // region refused.
  return base::fail(base::Error(std::move(text), std::move(*firstFailure)));
}

base::Result<void> allRegionsResourceOpts::validateAllRegionsResourceSync(
    const RegionTarget& target, const SyncableResource& r, std::string_view verb) {
  // Two different things share this name: the local says that --region was given, while
  // r.isRegional() is the mode of the resource itself.
  const bool isRegional = target.selection.isRegional;
  if (r.isRegional()) {
    if (isRegional || allRegionsFlag) return {};
    return base::failf(
        "this is an existing regional resource, either --region is required to specify which "
        "region to {0} the resource in, or --all-regions is necessary to {0} the resource in all "
        "regions",
        verb);
  }
  // A global resource without --region passes with no question, with or without --all-regions.
  if (!isRegional) return {};
  // Both branches lead to the same confirmation; only the explanation differs, as a change in the
  // primary spreads and one elsewhere is likely to be reverted.
  if (target.isPrimary) {
    app.print().info(
        fmt::format("You are attempting to {} a global resource in the primary region using the "
                    "--region flag.",
                    verb));
    app.print().info("This operation will be synced to all regions.");
  } else {
    app.print().info(fmt::format(
        "You are attempting to {} a global resource in the non primary region using the "
        "--region flag.",
        verb));
    app.print().info("This operation will likely be undone by the resource sync process.");
  }
  // The prompt's label, with its first letter raised below: "delete" gives "Delete resource". The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  std::string label = fmt::format("{} resource", verb);
  if (!label.empty())
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  return confirmOrCancel(app, label);
}

base::Result<void> allRegionsResourceOpts::validateDeleteResourceSync(const RegionTarget& target,
                                                                      const SyncableResource& r) {
  return validateAllRegionsResourceSync(target, r, "delete");
}

// --- singleRegionResourceOpts

void singleRegionResourceOpts::addFlags(cmdline::FlagSet& flags) {
  multiRegionResourceOpts::addFlags(flags);
  flags.BoolVar(forceGlobalFlag, "force-global", 0, false,
                "force an existing regional resource to be configured as a global resource");
  flags.BoolVar(forceRegionalFlag, "force-regional", 0, false,
                "force an existing global resource to be configured as a regional resource");
}

base::Result<const RegionSelection*> singleRegionResourceOpts::resolve() {
  const RegionSelection* s = TRY(multiRegionResourceOpts::resolve());
  // Together these two checks also rule out both force flags at once: --force-global refuses
  // --region, and --force-regional demands it.
  if (s->isRegional && forceGlobalFlag)
    return base::failf("--{} and --force-global cannot be used together", "region");
  if (forceRegionalFlag && !s->isRegional)
    return base::failf("--force-regional requires --{} to also be set", "region");
  return s;
}

// Changes the mode only in the object passed in. A force flag that asks for the mode the resource
// already has does nothing: --force-regional with --region on a regional resource returns at the
// first check.
base::Result<void> singleRegionResourceOpts::validateAndUpdateResourceSync(
    const RegionTarget& target, SyncableResource& r) {
  const bool isRegional = target.selection.isRegional;
  if (r.isRegional()) {
    if (isRegional) return {};
    if (!forceGlobalFlag)
      return base::failf(
          "this is an existing regional resource, either --region is required to specify which "
          "region to configure it in, or --force-global is required to change it to a global "
          "resource");
    // Reached without --region, so the resource becomes global through an update in the primary
    // region, the one selected by default.
    r.SetResourceSync(ResourceSync{.mode = "global"});
    return {};
  }
  if (!isRegional) return {};
  if (!forceRegionalFlag)
    return base::failf(
        "this is an existing global resource, you cannot use --region to specify a region to "
        "update it on. If you wish to change it to a regional resource, use --force-regional");
  // In the primary region --force-regional is enough; elsewhere the user must confirm as well.
  if (!target.isPrimary) {
    app.print().info(
        "You are attempting to convert a global resource to a regional resource on the non "
        "primary region.");
    app.print().info(
        "Your changes are likely to be overwritten by the sync process from the primary region.");
    app.print().info(printer::messagef(
        "The recommended process for converting from a global resource to a regional "
        "resource is to make the change on the primary region first, so that the change "
        "to regional can be synced to each region. The primary region is {}.",
        target.selection.primaryRegionName()));
    TRY(confirmOrCancel(app, "Update regional resource"));
  }
  // Set after the confirmation, so a No leaves the resource as it was.
  r.SetResourceSync(ResourceSync{.mode = "regional"});
  return {};
}

void singleRegionResourceOpts::initResourceSync(const RegionTarget& target, SyncableResource& r) {
  // Without --region the resource is left untouched, including any mode it already has.
  if (target.selection.isRegional) r.SetResourceSync(ResourceSync{.mode = "regional"});
}

// --- organizationOpts

void organizationOpts::addFlags(cmdline::FlagSet& flags) {
  flags.StringVar(organizationFlag, "organization", 0, "", organizationHelp);
}

base::Result<names::OrganizationName> organizationOpts::resolve() {
  Lookups l = TRY(lookups(app));
  std::string organization = organizationFlag;
  if (organization.empty()) organization = l.conf.GetOrganization();
  if (!organization.empty())
    return config::cachedOrganizationIDLookup(l.conf, l.source, organization);
  // With no organization named, this always ends in an error, even if just one is known; none is
  // picked for the user. If the refresh itself fails, its error is returned in place of the hint.
  std::vector<config::CachedOrganization> known =
      TRY(config::refreshOrganizationCache(l.conf, l.source));
  std::vector<std::string> friendlyNames;
  for (const config::CachedOrganization& o : known) friendlyNames.push_back(o.FriendlyName);
  app.print().info(
      "Organization not specified. Set the current organization with `tovra config set "
      "organization ORGANIZATION` or specify a particular organization using the "
      "`--organization ORGANIZATION` flag.\n");
  app.print().info(printer::messagef("The following organization(s) can be specified: {}\n",
                                     fmt::format("{}", fmt::join(friendlyNames, ", "))));
  return base::failf("organization is required");
}

void RequiresOrganizationUsage(App& app, Command& cmd) {
  // The hook works on `self` and not on `cmd`, since newOrganizationCommand returns its command by
  // value and a captured reference could dangle. `app` is captured by reference and must outlive
  // the command. `use` is copied now, while it is still the declared usage line.
  cmd.beforeUsage = [&app, use = cmd.use,
                     before = std::move(cmd.beforeUsage)](Command& self) -> base::Result<void> {
    // The organization step runs before any hook set earlier, and its failure keeps that hook from
    // running.
    TRY(organizationUsage(app, self, use));
    if (before) TRY(before(self));
    return base::Result<void>{};
  };
}

base::Result<void> organizationUsage(App& app, Command& cmd, const std::string& use) {
  // Help asked for with --help has no pre-run step: the platform hears of the
  // command whose help it is.
  if (!app.running()) app.beginRun(cmd, {});
  config::Config& conf = *TRY(app.conf());
  cmdline::Flag* flag = cmd.LookupFlag("organization");
  if (!flag) return base::failf("flag accessed but not defined: organization");
  std::string organization = conf.GetOrganization();
  if (organization.empty()) {
    // Built from the declared line each time, so repeated help does not append the flag twice:
    // "list" gives "list --organization ORGANIZATION" on each call.
    cmd.use = use + " --organization ORGANIZATION";
    flag->required = true;
    return {};
  }
  // Restores the declared line, which an earlier call without a configured organization may have
  // extended.
  cmd.use = use;
  Lookups l = TRY(lookups(app));
  config::OrganizationLookup found =
      TRY(config::cachedOrganizationIDAndNameLookup(l.conf, l.source, organization));
  // Changes only the default shown in the help; the flag's value stays empty, and
  // organizationOpts::resolve reads the configuration itself.
  flag->defaultText = found.friendlyName;
  return {};
}

}  // namespace tovra::cmd
