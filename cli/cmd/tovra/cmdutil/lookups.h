// Projects and organizations named by id or friendly name, resolved through
// the lookup caches (which list through the management client when a name is
// not cached or is stale).
#pragma once

#include <string_view>

#include "cli/internal/client/organizations.h"
#include "cli/internal/client/projects.h"
#include "cli/internal/command/app.h"
#include "cli/internal/config/lookup.h"
#include "cli/internal/names/names.h"
#include "lib/base/error.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {

using command::App;

base::Result<names::ProjectName> getProjectByIDOrName(App& app, std::string_view idOrName);
base::Result<names::OrganizationName> getOrganizationByIDOrName(App& app,
                                                                std::string_view idOrName);
base::Result<config::OrganizationLookup> getOrganizationInfoByIDOrName(App& app,
                                                                       std::string_view idOrName);

// The configuration and the management client as a lookup source; fails as
// either of them does.
struct Lookups {
  config::Config& conf;
  config::ClientLookupSource<client::Client, client::Projects, client::Organizations> source;
};
base::Result<Lookups> lookups(App& app);

}  // namespace tovra::cmd
