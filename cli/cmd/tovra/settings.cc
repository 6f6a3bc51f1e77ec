/*
 * Works out which project, region, organization or user a command acts on, taking flags first and
 * the stored configuration second, and resolving names through cached lookups. The option groups
 * build on one another: each resolve runs its base's first, and only afterwards can a cluster
 * client be made or a resource sync check be asked. Those checks compare the chosen region with
 * whether the resource is global or regional. Commands without an option group read their flags by
 * name through the free functions. When a command fails, the error hook drops the cached data that
 * the failure casts doubt on.
 */
#include "cli/cmd/tovra/settings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>

#include "cli/internal/client/client.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/client/paging.h"
#include "cli/internal/command/prompt.h"
#include "cli/internal/command/root.h"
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

// A string flag that keeps its own value, for commands that read their flags
// by name rather than through an options record.
class ownedString : public cmdline::Value {
 public:
  // Accepts any text, so setting this flag can't fail.
  base::Result<void> set(std::string_view text) override {
    value_ = text;
    return {};
  }
  std::string text() const override { return value_; }
  std::string_view type() const override { return "string"; }
  // Looks at the text passed in, not at the value held.
  bool isZero(std::string_view d) const override { return d.empty(); }

 private:
  std::string value_;
};

// The flag set takes ownership of the value and no pointer to it is kept, which is why readers go
// through flagString.
void addOwnedString(cmdline::FlagSet& flags, std::string_view name, std::string_view usage) {
  flags.add(std::make_unique<ownedString>(), name, 0, usage);
}

// An unset flag gives its empty text. The two errors mean that the command never defined the flag
// or defined it with another type.
base::Result<std::string> flagString(Command& cmd, std::string_view name) {
  const cmdline::Flag* f = cmd.flag(name);
  if (!f) return base::failf("flag accessed but not defined: {}", name);
  if (f->value->type() != "string")
    return base::failf("trying to get string value of flag of type {}", f->value->type());
  return f->value->text();
}

// The lookups list through the management client that the pre-run step made.
struct Lookups {
  // A reference into `app`, so a Lookups must not outlive the configuration it was made from.
  config::Config& conf;
  config::ClientLookupSource<client::Client> source;
};

// Every lookup passes through this check, so a command whose pre-run step didn't fill in both
// parts gets an error instead of a null dereference.
base::Result<Lookups> lookups(App& app) {
  if (!app.conf || !app.managementClient) return base::failf("the configuration is not loaded");
  return Lookups{*app.conf, config::ClientLookupSource<client::Client>(*app.managementClient)};
}

std::string realmOf(const Region& r) { return names::ProjectRealm(r.name()).Realm(); }

// The result points into `regions` and is valid only while that vector is unchanged. It is null
// only for an empty list.
const Region* primaryRegion(const std::vector<Region>& regions) {
  for (const Region& r : regions)
    if (r.primary()) return &r;
  return regions.empty() ? nullptr : &regions.front();
}

// Messages are dropped when there is no printer.
void info(App& app, std::string_view message) {
  if (app.print) app.print->info(message);
}

// A "no" is turned into an error, so callers can stop with TRY before they change anything.
base::Result<void> confirmOrCancel(App& app, std::string_view label) {
  bool yes = TRY(command::PromptGetConfirmation(app, "Are you sure you want to continue?", label));
  if (!yes) return base::failf("cancelled");
  return {};
}

}  // namespace

// Wraps `check` so that the pre-run step higher up the command tree goes first. If that step
// fails, its error is returned and `check` doesn't run.
cmdline::RunFunc preRunCheck(cmdline::RunFunc check) {
  return [check = std::move(check)](Command& cmd, const Args& args) -> base::Result<void> {
    // The framework ran the nearest hook, this one; the program's pre-run step
    // is the next one up.
    Command* self = &cmd;
    while (self && !self->persistentPreRun) self = self->parent();
    // The search starts above the command that owns the running hook, as starting at `cmd` would
    // find this hook again. Only the nearest one found is called, and it gets the executed
    // command, not its own.
    for (Command* c = self ? self->parent() : nullptr; c; c = c->parent()) {
      if (c->persistentPreRun) {
        TRY(c->persistentPreRun(cmd, args));
        break;
      }
    }
    return check(cmd, args);
  };
}

// --- projectOpts

void projectOpts::addFlags(cmdline::FlagSet& flags) {
  flags.stringVar(projectIDOrFriendlyNameFlag, "project", 0, "",
                  "project to use if not using the default configured project");
  flags.stringVar(ownerIDOrFriendlyNameFlag, "owner", 0, "",
                  "the owner of the project to use, needed if you have two projects with the "
                  "same name from different owners");
}

// The flag wins over the configured project. An owner given alone is refused, because it would
// otherwise be applied to whichever project happens to be configured.
base::Result<void> projectOpts::resolve(App& app) {
  if (projectIDOrFriendlyNameFlag.empty() && !ownerIDOrFriendlyNameFlag.empty())
    return base::failf("--{} flag requires --{} flag to be specified too", "owner", "project");
  Lookups l = TRY(lookups(app));
  std::string project = projectIDOrFriendlyNameFlag;
  if (project.empty()) project = l.conf.GetProjectID();
  if (project.empty()) return base::fail(base::Error(std::string(kProjectUnset)));
  projectName =
      TRY(config::cachedProjectIDLookup(l.conf, l.source, project, ownerIDOrFriendlyNameFlag));
  return {};
}

// --- multiRegionResourceOpts

multiRegionResourceOpts::multiRegionResourceOpts() = default;
multiRegionResourceOpts::~multiRegionResourceOpts() = default;

void multiRegionResourceOpts::addFlags(cmdline::FlagSet& flags) {
  projectOpts::addFlags(flags);
  flags.stringVar(regionFlag, "region", 0, "", "region to use if project has more than one region");
}

// Settles the region fields that the cluster client and the sync checks read. `region` points into
// `allRegions`, so that vector must not change while `region` is in use.
base::Result<void> multiRegionResourceOpts::resolve(App& app) {
  // Cleared first, because a pointer from an earlier resolve would dangle once `allRegions` is
  // assigned, and an early error must not leave old choices behind.
  region = nullptr;
  regionID.clear();
  isPrimary = isRegional = false;
  TRY(projectOpts::resolve(app));
  allRegions = TRY(app.managementClient->GetCachedRegions(projectName));
  if (allRegions.empty()) return base::failf("no regions configured for project");

  if (regionFlag.empty()) {
    // A project without a region marked primary has its first one as primary.
    region = primaryRegion(allRegions);
    // `isRegional` stays false here: the command works in the primary region without being tied to
    // it by a flag.
    isPrimary = true;
    regionID = realmOf(*region);
    return {};
  }
  // Records that --region was given; it says nothing about the resource or about which region was
  // meant.
  isRegional = true;
  // Regions are listed under full resource names, so the short name from the flag is expanded to
  // one before comparing.
  std::string wanted = projectName.Realm(regionFlag).String();
  bool anyPrimary = false;
  for (const Region& r : allRegions) {
    if (r.name() == wanted) {
      region = &r;
      isPrimary = r.primary();
    }
    anyPrimary = anyPrimary || r.primary();
  }
  if (!region) return base::failf("region {} not found for project", regionFlag);
  // Applies the same fallback as primaryRegion. With unmarked regions a and b, `--region a` counts
  // as primary and `--region b` doesn't.
  if (!anyPrimary && wanted == allRegions.front().name()) isPrimary = true;
  regionID = regionFlag;
  return {};
}

// Needs a completed resolve, since it uses the project name, the region and the management client
// without checking them.
base::Result<client::ConfiguredK8sClient> multiRegionResourceOpts::getK8sClient(App& app) {
  return client::GetK8sClient(*app.managementClient, projectName, region, app.out);
}

// The client lives only for this call, so `f` must not keep a reference to it.
base::Result<void> multiRegionResourceOpts::withK8sClient(App& app, const K8sFunc& f) {
  client::ConfiguredK8sClient k8s = TRY(getK8sClient(app));
  return f(k8s);
}

// --- allRegionsResourceOpts

void allRegionsResourceOpts::addFlags(cmdline::FlagSet& flags) {
  multiRegionResourceOpts::addFlags(flags);
  flags.boolVar(allRegionsFlag, "all-regions", 0, false, "run the command on all regions");
}

base::Result<void> allRegionsResourceOpts::resolve(App& app) {
  TRY(multiRegionResourceOpts::resolve(app));
  // `isRegional` is known only after the base's resolve, so the conflict can't be tested earlier.
  if (isRegional && allRegionsFlag)
    return base::failf("--{} and --{} cannot be used together", "region", "all-regions");
  return {};
}

// In the all-regions case `f` runs once for each region, and the region fields are rewritten each
// time so that `f` can read them as in a single-region run. They stay on the last region visited.
base::Result<void> allRegionsResourceOpts::withK8sClient(App& app, const K8sFunc& f) {
  if (!allRegionsFlag) return multiRegionResourceOpts::withK8sClient(app, f);
  // Every region runs even when one fails; the failures are reported as they
  // happen and again, together, in the result.
  std::vector<std::string> failed;
  std::optional<base::Error> firstFailure;
  for (const Region& r : allRegions) {
    client::ConfiguredK8sClient k8s =
        TRY(client::GetK8sClient(*app.managementClient, projectName, &r, app.out));
    region = &r;
    // Comparing addresses works because `r` and the result of primaryRegion both refer to elements
    // of `allRegions`.
    isPrimary = &r == primaryRegion(allRegions);
    regionID = realmOf(r);
    info(app, fmt::format("Region: {}", regionID));
    if (auto result = f(k8s); !result) {
      // A prompt that could not run ends the command, as it would in one region.
      if (result.error().as<command::PromptFailed>()) return result;
      info(app,
           fmt::format("Error running command in region {}: {}", regionID, result.error().text()));
      failed.push_back(regionID);
      // The error is moved only now, after its text has been printed above. Later failures are
      // kept by region name alone.
      if (!firstFailure) firstFailure = std::move(result.error());
    }
    info(app, "");
  }
  if (failed.empty()) return {};
  // The first failure stays reachable, so that the error hook sees what a
  // region refused.
  return base::fail(
      base::Error(fmt::format("the command failed in {} of {} regions: {}", failed.size(),
                              allRegions.size(), fmt::join(failed, ", ")),
                  std::move(*firstFailure)));
}

// Decides whether `verb` may go ahead. A regional resource needs --region or --all-regions; a
// global one passes without questions unless --region was given, in which case the user is warned
// and must confirm.
base::Result<void> allRegionsResourceOpts::validateAllRegionsResourceSync(App& app,
                                                                          const SyncableResource& r,
                                                                          std::string_view verb) {
  if (r.isRegional()) {
    if (isRegional || allRegionsFlag) return {};
    return base::failf(
        "this is an existing regional resource, either --region is required to specify which "
        "region to {0} the resource in, or --all-regions is necessary to {0} the resource in all "
        "regions",
        verb);
  }
  // Also covers --all-regions on a global resource, because resolve never allows that flag
  // together with --region.
  if (!isRegional) return {};
  if (isPrimary) {
    info(app,
         fmt::format("You are attempting to {} a global resource in the primary region using the "
                     "--region flag.",
                     verb));
    info(app, "This operation will be synced to all regions.");
  } else {
    info(app, fmt::format(
                  "You are attempting to {} a global resource in the non primary region using the "
                  "--region flag.",
                  verb));
    info(app, "This operation will likely be undone by the resource sync process.");
  }
  std::string label = fmt::format("{} resource", verb);
  // "delete" becomes "Delete resource". The cast to unsigned char is needed because toupper is
  // undefined for negative values other than EOF.
  if (!label.empty())
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  return confirmOrCancel(app, label);
}

base::Result<void> allRegionsResourceOpts::validateDeleteResourceSync(App& app,
                                                                      const SyncableResource& r) {
  return validateAllRegionsResourceSync(app, r, "delete");
}

// --- singleRegionResourceOpts

void singleRegionResourceOpts::addFlags(cmdline::FlagSet& flags) {
  multiRegionResourceOpts::addFlags(flags);
  flags.boolVar(forceGlobalFlag, "force-global", 0, false,
                "force an existing regional resource to be configured as a global resource");
  flags.boolVar(forceRegionalFlag, "force-regional", 0, false,
                "force an existing global resource to be configured as a regional resource");
}

// A forced change to global contradicts naming one region, while a forced change to regional has
// to say which region is meant.
base::Result<void> singleRegionResourceOpts::resolve(App& app) {
  TRY(multiRegionResourceOpts::resolve(app));
  if (isRegional && forceGlobalFlag)
    return base::failf("--{} and --force-global cannot be used together", "region");
  if (forceRegionalFlag && !isRegional)
    return base::failf("--force-regional requires --{} to also be set", "region");
  return {};
}

// Gives "" when no regions have been loaded, which is also the case before resolve.
std::string singleRegionResourceOpts::getPrimaryRegionName() const {
  const Region* r = primaryRegion(allRegions);
  return r ? realmOf(*r) : "";
}

// Matches the mode of `r` to the flags, changing only the object in memory. Without --region a
// regional resource needs --force-global and becomes global; with it a global resource needs
// --force-regional and becomes regional. The other two combinations leave `r` as it is.
base::Result<void> singleRegionResourceOpts::validateAndUpdateResourceSync(App& app,
                                                                           SyncableResource& r) {
  if (r.isRegional()) {
    if (isRegional) return {};
    if (!forceGlobalFlag)
      return base::failf(
          "this is an existing regional resource, either --region is required to specify which "
          "region to configure it in, or --force-global is required to change it to a global "
          "resource");
    r.SetResourceSync(ResourceSync{.mode = "global"});
    return {};
  }
  if (!isRegional) return {};
  if (!forceRegionalFlag)
    return base::failf(
        "this is an existing global resource, you cannot use --region to specify a region to "
        "update it on. If you wish to change it to a regional resource, use --force-regional");
  if (!isPrimary) {
    info(app,
         "You are attempting to convert a global resource to a regional resource on the non "
         "primary region.");
    info(app,
         "Your changes are likely to be overwritten by the sync process from the primary region.");
    info(app, fmt::format(
                  "The recommended process for converting from a global resource to a regional "
                  "resource is to make the change on the primary region first, so that the change "
                  "to regional can be synced to each region. The primary region is {}.",
                  getPrimaryRegionName()));
    // Asked before the mode is set, so a refusal leaves `r` untouched.
    TRY(confirmOrCancel(app, "Update regional resource"));
  }
  r.SetResourceSync(ResourceSync{.mode = "regional"});
  return {};
}

// Sets the mode without looking at the present one or at the force flags. Without --region the
// resource keeps whatever it has.
void singleRegionResourceOpts::initResourceSync(SyncableResource& r) const {
  if (isRegional) r.SetResourceSync(ResourceSync{.mode = "regional"});
}

// --- Commands without an option group

void addProjectAndOwnerFlags(cmdline::FlagSet& flags) {
  // currentProject and currentCachedProject read these two flags by name and fail on a command
  // that lacks them.
  addOwnedString(flags, "project", "project to use if not using the default configured project");
  addOwnedString(flags, "owner",
                 "the owner of the project to use, needed if you have two projects with the same "
                 "name from different owners");
}

// Adds the flag and puts organizationUsage in front of any usage hook the command already has.
// Both hooks can fail, and a failure of the first keeps the second from running.
void RequiresOrganizationUsage(App& app, Command& cmd, std::string_view help) {
  addOwnedString(cmd.flags(), "organization",
                 help.empty() ? std::string_view("name or ID for organization") : help);
  cmd.beforeUsage = [&app,
                     before = std::move(cmd.beforeUsage)](Command& self) -> base::Result<void> {
    TRY(organizationUsage(app, self));
    if (before) TRY(before(self));
    return base::Result<void>{};
  };
}

// Adapts the help to the configuration: with no organization configured the flag is shown as
// required, otherwise the configured one appears as its default.
base::Result<void> organizationUsage(App& app, Command& cmd) {
  // Help is printed without the pre-run step, so nothing may be there yet.
  if (!app.conf) app.conf = TRY(command::LoadConfig(app, cmd));
  cmdline::Flag* flag = cmd.flag("organization");
  if (!flag) return base::failf("flag accessed but not defined: organization");
  std::string organization = app.conf->GetOrganization();
  if (organization.empty()) {
    constexpr std::string_view ask = " --organization ORGANIZATION";
    // The check keeps the suffix from being added again when usage is prepared more than once.
    if (!cmd.use.ends_with(ask)) cmd.use += ask;
    flag->required = true;
    return {};
  }
  // Made only at this point, since the branch above needs no lookup and so no client.
  if (!app.managementClient)
    app.managementClient = TRY(command::initClient(app, cmd, {}, std::string(cmd.root().name()),
                                                   util::ProgramVersion(), *app.conf));
  Lookups l = TRY(lookups(app));
  config::OrganizationLookup found =
      TRY(config::cachedOrganizationIDAndNameLookup(l.conf, l.source, organization));
  // Only the displayed default changes; the flag's value stays empty, and currentOrganization
  // falls back to the configuration itself.
  flag->defaultText = found.friendlyName;
  return {};
}

base::Result<names::ProjectName> currentProject(App& app, Command& cmd) {
  std::string project = TRY(flagString(cmd, "project"));
  std::string owner = TRY(flagString(cmd, "owner"));
  Lookups l = TRY(lookups(app));
  if (project.empty()) project = l.conf.GetProjectID();
  if (project.empty()) return base::fail(base::Error(std::string(kProjectUnset)));
  return config::cachedProjectIDLookup(l.conf, l.source, project, owner);
}

// Returns the whole cached record, where currentProject gives only the name; findUser needs the
// owner fields in it.
base::Result<config::CachedProject> currentCachedProject(App& app, Command& cmd) {
  std::string project = TRY(flagString(cmd, "project"));
  std::string owner = TRY(flagString(cmd, "owner"));
  if (project.empty() && !owner.empty())
    return base::failf(
        "passing the --owner flag not supported without also setting a project or passing the "
        "--project flag");
  Lookups l = TRY(lookups(app));
  if (project.empty()) project = l.conf.GetProjectID();
  if (project.empty()) return base::fail(base::Error(std::string(kProjectUnset)));
  return config::cachedProjectLookup(l.conf, l.source, project, owner);
}

// Tries the flag, then the configuration. With neither it ends in an error, but first refreshes
// the organization cache to show the user which names could be given.
base::Result<names::OrganizationName> currentOrganization(App& app, Command& cmd) {
  std::string organization = TRY(flagString(cmd, "organization"));
  Lookups l = TRY(lookups(app));
  if (organization.empty()) organization = l.conf.GetOrganization();
  if (!organization.empty())
    return config::cachedOrganizationIDLookup(l.conf, l.source, organization);
  std::vector<config::CachedOrganization> known =
      TRY(config::refreshOrganizationCache(l.conf, l.source));
  std::vector<std::string> friendlyNames;
  for (const config::CachedOrganization& o : known) friendlyNames.push_back(o.FriendlyName);
  info(app,
       "Organization not specified. Set the current organization with `tovra config set "
       "organization ORGANIZATION` or specify a particular organization using the "
       "`--organization ORGANIZATION` flag.\n");
  info(app, fmt::format("The following organization(s) can be specified: {}\n",
                        fmt::join(friendlyNames, ", ")));
  return base::failf("organization is required");
}

namespace {

template <class Binding>
bool isUser(const Binding& b, const std::string& username, const std::string& email) {
  // Role bindings can name other kinds of principal, which are passed over here.
  if (!b.principal().starts_with("users/")) return false;
  // Empty search terms are excluded so that they can't match a binding whose own name or email is
  // blank. Either term is enough, and the comparison is exact.
  return (!username.empty() && b.principal_friendly_name() == username) ||
         (!email.empty() && b.user_email() == email);
}

// The first matching principal of a listing, walked page by page.
template <class List>
base::Result<std::optional<names::UserName>> searchBindings(List list, const std::string& username,
                                                            const std::string& email) {
  client::PageWalk walk;
  std::string token;
  // The first page is requested with an empty token, so the body has to run once before the walk
  // can decide whether to go on. A match ends the search without fetching further pages.
  do {
    auto page = TRY(list(token));
    for (const auto& b : page.items)
      if (isUser(b, username, email)) return names::User(b.principal());
    token = std::move(page.nextPageToken);
  } while (walk.next(token));
  return std::nullopt;
}

}  // namespace

// Tries the cheapest source first: a user given by ID, then the project's role bindings, then
// those of the organization. An explicit `organization` skips the project search altogether.
base::Result<names::UserName> findUser(App& app, Command& cmd, const names::UserName& user,
                                       const std::string& username, const std::string& email,
                                       const names::OrganizationName& organization) {
  if (!user.empty()) {
    std::string id = user.ID();
    // Only the form of the ID is checked; no request is made to see whether the user exists.
    if (!config::IsUUID(id)) return base::failf("user id must be a valid UUID: {}", id);
    return user;
  }
  names::ProjectName project;
  names::OrganizationName owner = organization;
  if (owner.empty()) {
    config::CachedProject cached = TRY(currentCachedProject(app, cmd));
    if (!cached.ID.empty()) project = names::ProjectFromID(cached.ID);
    // A project with another kind of owner has no organization to search, so `owner` stays empty
    // and the second search is skipped.
    if (cached.OwnerType == config::CachedProjectOwnerOrganization && !cached.OwnerID.empty())
      owner = names::OrganizationFromID(cached.OwnerID);
  }
  client::Client& mc = *app.managementClient;
  std::vector<std::string> searched;
  if (!project.empty()) {
    searched.push_back("project");
    auto found = searchBindings(
        [&](const std::string& token) { return mc.ListRoleBindings(project, token); }, username,
        email);
    if (!found)
      return base::fail(base::wrapf(
          found.error(), "error looking up project role bindings to determine user-id: {}"));
    // The first star opens the result and the second the optional inside it; an empty optional
    // falls through to the next search.
    if (*found) return **found;
  }
  if (!owner.empty()) {
    searched.push_back("organization");
    auto found = searchBindings(
        [&](const std::string& token) { return mc.ListOrganizationRoleBindings(owner, token); },
        username, email);
    if (!found)
      return base::fail(base::wrapf(
          found.error(), "error looking up organization role bindings to determine user-id: {}"));
    if (*found) return **found;
  }
  // The email is named when both terms were given, although the search used both. `searched`
  // completes the message with, for example, "project or organization".
  std::string who = email.empty() ? "username " + username : "email " + email;
  return base::failf(
      "could not find user with {} in {}. You may need to invite them by their email address "
      "first",
      who, fmt::join(searched, " or "));
}

// No owner is passed on, so the name alone has to identify the project.
base::Result<names::ProjectName> getProjectByIDOrName(App& app, std::string_view idOrName) {
  if (idOrName.empty()) return base::failf("please provide a project");
  Lookups l = TRY(lookups(app));
  return config::cachedProjectIDLookup(l.conf, l.source, idOrName, "");
}

base::Result<names::OrganizationName> getOrganizationByIDOrName(App& app,
                                                                std::string_view idOrName) {
  if (idOrName.empty()) return base::failf("please provide an organization");
  Lookups l = TRY(lookups(app));
  return config::cachedOrganizationIDLookup(l.conf, l.source, idOrName);
}

// Like getOrganizationByIDOrName, but returns the friendly name along with the ID.
base::Result<config::OrganizationLookup> getOrganizationInfoByIDOrName(App& app,
                                                                       std::string_view idOrName) {
  if (idOrName.empty()) return base::failf("please provide an organization");
  Lookups l = TRY(lookups(app));
  return config::cachedOrganizationIDAndNameLookup(l.conf, l.source, idOrName);
}

// --- The error hook

names::ProjectName maybeCurrentProject(App& app, Command& cmd) {
  // This and the later early exits return an empty name instead of an error, because the command
  // has already failed and that failure is the one to report.
  if (!app.conf) return {};
  auto project = flagString(cmd, "project");
  auto owner = flagString(cmd, "owner");
  if (!project || !owner) return {};
  if (project->empty()) {
    *project = app.conf->GetProjectID();
    // An owner without a project is given up on, in line with the refusal in projectOpts::resolve.
    if (project->empty() || !owner->empty()) return {};
  }
  // An ID can be turned into a name directly, without consulting the cache.
  if (config::IsUUID(*project)) return names::ProjectFromID(*project);
  // The cache as it is: a failed command makes no remote call of its own.
  auto found = config::doCachedProjectIDLookup(app.conf->GetProjectCache(), *project, *owner,
                                               app.conf->Now());
  return found ? *found : names::ProjectName();
}

// Errors other than forbidden and unauthorized change nothing. Failures while clearing are
// ignored, so they don't cover up `err`.
void handleK8sServiceError(App& app, const names::ProjectName& project, const base::Error& err) {
  if (!app.conf) return;
  if (k8s::IsForbidden(err)) {
    // The project may be gone or the user's access withdrawn: check, and let
    // the next command fetch regions and names afresh.
    if (app.managementClient) {
      // The answer only decides whether the extra message is shown; the caches are cleared in
      // either case.
      if (auto got = app.managementClient->GetProject(project); !got)
        info(app,
             fmt::format("Could not load project with id {}, check that the project id is correct: "
                         "{}\n",
                         project.ID(), got.error().text()));
    }
    (void)app.conf->ClearRegionCache();
    (void)app.conf->UpdateProjectCache({});
  } else if (k8s::IsUnauthorized(err)) {
    (void)app.conf->ClearAccessToken();
  }
}

// Runs after a command has failed and only adds messages and clears cached state; `err` itself is
// left as it is. Without a known project it does nothing, so the access token is kept then too.
void runErrorHook(App& app, Command& cmd, const base::Error& err) {
  // A failed prompt has said all there is to say.
  if (err.as<command::PromptFailed>() || !app.conf) return;
  names::ProjectName project = maybeCurrentProject(app, cmd);
  if (!project.empty()) handleK8sServiceError(app, project, err);
}

const std::vector<transformRule>& transformRules() {
  static const std::vector<transformRule> rules = {{
      .pattern = fmt::format(R"(couldn't find key (\S+) in Secret [\w-]+/{}(\S+))", "as-"),
      .replacement = "couldn't find key $1 in Secret $2",
  }};
  return rules;
}

}  // namespace tovra::cmd
