/*
 * Provides the `regions` command and the region helpers that other commands share. `regions list`
 * resolves an optional organization, fetches the regions and hands them to printRegions, which
 * fetches the organizations and joins their names to the regions by id. A failed organization
 * listing only costs the names, while a failed region listing ends the command. registryHosts
 * reduces the same regions to the set of hosts that the container registry commands check a host
 * against.
 */
#include "cli/cmd/tovra/regions/region.h"

#include <ostream>
#include <string>
#include <string_view>

#include "cli/cmd/tovra/cmdutil/command_options.h"
#include "cli/cmd/tovra/cmdutil/lookups.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/organizations.h"
#include "cli/internal/client/users.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/printer/records.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::cmd {

std::vector<printer::RegionInfo> GenerateRegionsInfo(
    const std::vector<users::v1alpha::Region>& regions,
    const std::vector<organizations::v1alpha::OrganizationAndRoles>& organizations) {
  constexpr std::string_view prefix = "organizations/";
  std::vector<printer::RegionInfo> out;
  out.reserve(regions.size());
  for (const users::v1alpha::Region& region : regions) {
    printer::RegionInfo info{
        .Provider = region.provider(),
        .DataCenter = region.data_center(),
        .Name = region.name(),
        .OrgID = region.organization_id(),
        .OrgName = "",
        .ContainerRegistryHost = region.container_registry(),
    };
    for (const organizations::v1alpha::OrganizationAndRoles& org : organizations) {
      // An organization is named "organizations/<id>", while a region holds the bare id, so
      // "organizations/7a8b" is compared as "7a8b". An open region has an empty OrgID, matches no
      // organization that has an id, and keeps its empty OrgName.
      std::string_view id = org.organization().name();
      if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
      if (id == info.OrgID) {
        info.OrgName = org.organization().friendly_name();
        break;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

base::Result<void> printRegions(App& app, const std::vector<users::v1alpha::Region>& regions,
                                std::string_view heading) {
  // The listing is kept without TRY, so that its failure can be handled on the next line. A
  // management client that cannot be had is still an error of the whole command.
  auto organizations = client::Organizations(*TRY(app.managementClient())).ListOrganizations();
  if (!organizations) return app.print().Object(regions);
  if (!heading.empty()) TRY(app.print().Verbatim(std::string(heading) + "\n"));
  return app.print().Object(GenerateRegionsInfo(regions, *organizations));
}

base::Result<std::set<std::string>> registryHosts(
    const std::vector<users::v1alpha::Region>& regions) {
  // Only the lack of regions is an error. Regions that all have an empty registry host give an
  // empty set.
  if (regions.empty())
    return base::failf("could not retrieve container registry host: no region found");
  // The set merges regions that share a host and keeps the hosts sorted, so messages that list
  // them have a stable order.
  std::set<std::string> hosts;
  for (const users::v1alpha::Region& region : regions)
    if (!region.container_registry().empty()) hosts.insert(region.container_registry());
  return hosts;
}

namespace {

struct listRegionsOptions : commandOptions {
  using commandOptions::commandOptions;
  std::string organizationFlag;

  void addFlags(cmdline::FlagSet& flags) {
    flags.StringVar(organizationFlag, "organization", 0, "", "list regions for this organization");
  }
  base::Result<void> run(Command&, const Args&) {
    // Left empty, the organization puts no filter on the request.
    names::OrganizationName organization;
    // The flag takes an id or a name. The lookup comes first, so an unknown organization ends the
    // command before any regions are requested.
    if (!organizationFlag.empty())
      organization = TRY(getOrganizationByIDOrName(app, organizationFlag));
    auto regions = TRY(client::Users(*TRY(app.managementClient())).ListRegions(organization));
    return printRegions(app, regions);
  }
};

// Any number of arguments is let through, and run does not read them.
Command listRegionsCommand(App& app) {
  return newCommand<listRegionsOptions>(app, {
                                                 .use = "list",
                                                 .shortHelp = "List Tovra regions.",
                                                 .args = cmdline::ArbitraryArgs(),
                                             });
}

}  // namespace

// Declared here because the callback in regionCommand refers to it before its definition.
static void addRegionSubcommands(App& app, Command& cmd);

Command regionCommand(App& app) {
  Command cmd({
      .use = "regions",
      .aliases = {"region"},
      .shortHelp = "Manage regions on Tovra",
      .longHelp = "The regions commands manage the regions of your Tovra account.",
  });
  // The callback keeps a reference to `app`, which must therefore outlive the command.
  cmd.DeferCommands([&app](Command& cmd) { addRegionSubcommands(app, cmd); });
  return cmd;
}

static void addRegionSubcommands(App& app, Command& cmd) {
  cmd.AddCommand(listRegionsCommand(app));
}

}  // namespace tovra::cmd
