/*
 * Turns an id or friendly name typed by the user into a project or organization name. The three
 * getters share one path: refuse an empty argument, build a Lookups from the app's configuration
 * and management client, then ask the matching cached lookup.
 */
#include "cli/cmd/tovra/cmdutil/lookups.h"

#include "cli/internal/client/client.h"
#include "cli/internal/client/organizations.h"
#include "cli/internal/client/projects.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {

// The result refers to the app's configuration, not a copy, so it must not outlive the app. When
// both steps would fail, the configuration's error is the one returned.
base::Result<Lookups> lookups(App& app) {
  config::Config& conf = *TRY(app.conf());
  client::Client& managementClient = *TRY(app.managementClient());
  return Lookups{
      conf, config::ClientLookupSource<client::Client, client::Projects, client::Organizations>(
                managementClient)};
}

base::Result<names::ProjectName> getProjectByIDOrName(App& app, std::string_view idOrName) {
  // Checked ahead of lookups, so an empty argument gets this message even when the configuration
  // or client cannot be had.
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

base::Result<config::OrganizationLookup> getOrganizationInfoByIDOrName(App& app,
                                                                       std::string_view idOrName) {
  if (idOrName.empty()) return base::failf("please provide an organization");
  Lookups l = TRY(lookups(app));
  return config::cachedOrganizationIDAndNameLookup(l.conf, l.source, idOrName);
}

}  // namespace tovra::cmd
