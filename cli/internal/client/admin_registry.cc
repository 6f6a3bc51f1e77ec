// Checks that no container registry holds a repository of an owner, in the regions of an
// organization or of the platform.
#include "cli/internal/client/admin.h"
#include "cli/internal/client/calls.h"
#include "cli/internal/client/http.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::client {

namespace pj = projects::v1alpha;

// Success means that the registry has no repository of the owner, or that there is no registry to
// ask. A lookup that itself fails leaves through TRY, so it cannot pass for an empty registry.
base::Result<void> Admin::adminTCRIsEmptyInHost(const std::string& host, const std::string& owner,
                                                HTTP& http) {
  // A region without a container registry has an empty host and counts as empty.
  if (host.empty()) return {};
  RepoExistence found = TRY(http.AdminTCRRepoExists(host, owner));
  if (found.exists) return base::failf("detected tcr repo in {}", found.repository);
  return {};
}

base::Result<void> Admin::AdminTCRIsEmptyForOrg(const names::OrganizationName& organization,
                                                const std::string& owner, HTTP& http) {
  for (const pj::Region& r : TRY(AdminGetOrganizationRegions(organization)))
    TRY(adminTCRIsEmptyInHost(r.container_registry(), owner, http));
  return {};
}

base::Result<void> Admin::AdminTCRIsEmptyInRegions(bool trial, const std::string& owner,
                                                   HTTP& http) {
  // True keeps the TRIAL regions and false the others, so MULTI_TENANT and PRIVATE are checked
  // together.
  for (const pj::Region& r : TRY(AdminListRegions()))
    if ((r.region_type() == pj::TRIAL) == trial)
      TRY(adminTCRIsEmptyInHost(r.container_registry(), owner, http));
  return {};
}

base::Result<void> Admin::AdminTCRIsEmptyInRegion(const std::string& owner,
                                                  const std::string& regionName, HTTP& http) {
  bool found = false;
  for (const pj::Region& r : TRY(AdminListRegions())) {
    // Names can repeat, so the loop goes on after a match and checks each listed region of that
    // name.
    if (r.name() != regionName) continue;
    found = true;
    TRY(adminTCRIsEmptyInHost(r.container_registry(), owner, http));
  }
  // Without this an unmatched name would pass as an empty registry.
  if (!found) return base::failf("region not found");
  return {};
}

}  // namespace tovra::client
