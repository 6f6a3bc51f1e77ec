// The connections beside the management API, over the management client's
// settings and tokens: a region's data management, and the metrics
// dashboards' synchronisation with its administration calls. Remote errors
// come unchanged. Library client_dataplane, so that only their users link
// the data-plane schemas.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "cli/internal/client/client.h"

namespace tovra::datamanagement::v1alpha {
class DataManagementClient;
}
namespace tovra::consolegrafanasync::v1alpha {
class SyncProjectsProgress;
}

namespace tovra::client {

// Receives each step of a dashboard synchronisation, in order.
using SyncProgressCallback =
    std::function<void(const consolegrafanasync::v1alpha::SyncProjectsProgress&)>;

// The data management of `region` at its API host (port 443 when it names
// none), over the management connection's transport, with the access token
// as per-call credentials. Its calls take a context without deadline.
base::Result<std::unique_ptr<datamanagement::v1alpha::DataManagementClient>>
NewDataManagementClient(Client& client, const projects::v1alpha::Region& region);
// The known projects, each through the project-name check.
base::Result<std::vector<names::ProjectName>> AdminGrafanaListKnownProjects(Client& client);
// The streams run without deadline; the callback sees every step.
base::Result<void> AdminGrafanaSyncProjects(Client& client,
                                            const std::vector<names::ProjectName>& projects,
                                            const SyncProgressCallback& callback);
base::Result<void> AdminGrafanaSyncAllKnownProjects(Client& client,
                                                    const SyncProgressCallback& callback);
base::Result<void> AdminGrafanaDeleteProject(Client& client, const names::ProjectName& project);
base::Result<void> AdminGrafanaGrantAdmin(Client& client);

}  // namespace tovra::client
