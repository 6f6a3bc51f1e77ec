// The project and organization lookup caches: a friendly name (or an id)
// given by the user becomes the resource name the management API wants.
//
// Each context keeps one list of projects and one of organizations in the
// cache file, every entry valid for ten days. A lookup that misses, is
// ambiguous or walks over a stale entry lists the projects or organizations
// once, replaces the list and looks again; so a name costs one listing call
// the first time and none afterwards. Values in UUID form are ids and skip the
// caches altogether.
//
// The do... functions search the list they are given and touch neither the
// cache file nor the network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/config/config.h"
#include "cli/internal/names/names.h"
#include "lib/base/error.h"

namespace tovra::projects::v1alpha {
class Project;
}
namespace tovra::organizations::v1alpha {
class OrganizationAndRoles;
}

namespace tovra::config {

// What the lookups need of the management client: its two listing calls,
// with the client's own error texts.
class LookupSource {
 public:
  virtual ~LookupSource() = default;
  // `organizationFilter` is an organization name, or "" for every owner.
  virtual base::Result<std::vector<projects::v1alpha::Project>> ListProjects(
      bool includeDeleted, const std::string& organizationFilter) = 0;
  virtual base::Result<std::vector<organizations::v1alpha::OrganizationAndRoles>>
  ListOrganizations() = 0;
};

// The management client as a LookupSource, without this package knowing it:
//   config::ClientLookupSource<client::Client, client::Projects, client::Organizations>
//       source(*TRY(app.managementClient()));
// Where one is made, the projects and organizations message headers are needed.
template <class Client, class Projects, class Organizations>
class ClientLookupSource : public LookupSource {
 public:
  explicit ClientLookupSource(Client& client) : client_(client) {}
  base::Result<std::vector<projects::v1alpha::Project>> ListProjects(
      bool includeDeleted, const std::string& organizationFilter) override {
    return Projects(client_).ListProjects(includeDeleted, organizationFilter);
  }
  base::Result<std::vector<organizations::v1alpha::OrganizationAndRoles>> ListOrganizations()
      override {
    return Organizations(client_).ListOrganizations();
  }

 private:
  Client& client_;
};

// Whether `text` is a UUID in one of its usual forms: 8-4-4-4-12 hex digits,
// the same in braces or after "urn:uuid:", or 32 hex digits.
bool IsUUID(std::string_view text);

// A project id or friendly name, with `owner` (an owner's id or friendly
// name, may be empty) to choose among projects of the same name.
base::Result<names::ProjectName> cachedProjectIDLookup(Config& conf, LookupSource& source,
                                                       std::string_view value,
                                                       std::string_view owner);
base::Result<CachedProject> cachedProjectLookup(Config& conf, LookupSource& source,
                                                std::string_view value, std::string_view owner);
base::Result<names::ProjectName> doCachedProjectIDLookup(const std::vector<CachedProject>& entries,
                                                         std::string_view value,
                                                         std::string_view owner, Time now);
base::Result<CachedProject> doCachedProjectLookup(const std::vector<CachedProject>& entries,
                                                  std::string_view value, std::string_view owner,
                                                  Time now);

// Lists every project the user can see, deleted ones included, into the cache.
base::Result<std::vector<CachedProject>> refreshProjectCache(Config& conf, LookupSource& source);
// Replaces the context's project cache with `projects`, as listed by the caller.
base::Result<std::vector<CachedProject>> setProjectCacheFromProjectList(
    Config& conf, const std::vector<projects::v1alpha::Project>& projects);

struct OrganizationLookup {
  names::OrganizationName name;
  std::string friendlyName;
};

// An organization id or friendly name (matched exactly).
base::Result<names::OrganizationName> cachedOrganizationIDLookup(Config& conf, LookupSource& source,
                                                                 std::string_view value);
// The name, and the friendly name: the value itself when it is not an id.
base::Result<OrganizationLookup> cachedOrganizationIDAndNameLookup(Config& conf,
                                                                   LookupSource& source,
                                                                   std::string_view value);
base::Result<names::OrganizationName> doCachedOrganizationIDLookup(
    const std::vector<CachedOrganization>& entries, std::string_view friendlyName, Time now);
base::Result<std::string> doCachedOrganizationFriendlyNameLookup(
    const std::vector<CachedOrganization>& entries, const names::OrganizationName& organization,
    Time now);

base::Result<std::vector<CachedOrganization>> refreshOrganizationCache(Config& conf,
                                                                       LookupSource& source);

}  // namespace tovra::config
