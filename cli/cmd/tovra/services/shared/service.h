// What the commands on deployed services share: the argument rule of a
// service name, the checks that a service exists, is not deleted and runs,
// the rewrite of the platform's container messages, and the choices of
// `services deploy` that the descriptor commands make too (registry images,
// the default store).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tovra/commands.h"
#include "lib/base/error.h"

namespace k8s {
struct ContainerState;
}
namespace tovra::config {
struct CachedProject;
}
namespace tovra::client {
class ConfiguredK8sClient;
}
namespace tovra::deployment::v1alpha1 {
class TovraService;
class TovraServiceList;
}  // namespace tovra::deployment::v1alpha1
namespace tovra::projects::v1alpha {
class Region;
}

namespace tovra::cmd {

// Whether `cmd` sits in the `local` tree (it or an ancestor is named "local").
bool isLocal(const cmdline::Command& cmd);

// Exactly one argument, a DNS-1123 label.
base::Result<void> validateServiceNameArgument(const cmdline::Command& cmd,
                                               const cmdline::Args& args);

// The service, unless it is missing or soft-deleted.
base::Result<deployment::v1alpha1::TovraService> getNonDeletedService(
    const client::ConfiguredK8sClient& k8s, std::string_view name);
// Success when the service is ready or updating, else why not.
base::Result<void> verifyServiceRunning(const client::ConfiguredK8sClient& k8s,
                                        std::string_view name);

// Rewrites of the waiting message of a service's container, tried in order.
struct transformRule {
  std::string pattern;      // RE2
  std::string replacement;  // $1, $2 are the pattern's groups
};
const std::vector<transformRule>& transformRules();

// Rewrites the waiting message of `state` by the first of transformRules that
// matches it; other states stay as they are.
void transformContainerStateMsg(k8s::ContainerState& state);

// Where a list of services comes from: a region's resource API, or the
// runtime containers on this machine.
class serviceClient {
 public:
  virtual ~serviceClient() = default;
  virtual base::Result<deployment::v1alpha1::TovraServiceList> GetTovraServices() const = 0;
};

Command listServicesCommand(App& app, bool local);
// The `services` group of the `local` tree: list, components and views.
Command localServicesCommand(App& app);
Command getServiceCommand(App& app);
Command deployServicesCommand(App& app);
// service_descriptor.cc
Command editServiceCommand(App& app);
Command applyServiceCommand(App& app);
Command exportServiceCommand(App& app);
// service_lifecycle.cc
Command deleteServicesCommand(App& app);
Command restoreServiceCommand(App& app);
Command pauseServiceCommand(App& app);
Command resumeServiceCommand(App& app);
Command restartServicesCommand(App& app);
// service_expose.cc
Command exposeServicesCommand(App& app);
Command unexposeServicesCommand(App& app);
// service_jwts.cc
Command jwtCommand(App& app);
Command serviceDataCommand(App& app);  // service_data.cc

// service_components.cc, service_views.cc; `local` for the tree under `local`.
Command serviceComponentsCommand(App& app, bool local);
Command viewsCommand(App& app, bool local);

// Whether `image` names a repository of the platform's own registries, served under
// `registryDomains` (util::RegistryDomains).
bool isTcrImage(std::string_view image, const std::vector<std::string>& registryDomains);
// A platform registry image must live under the region's registry host and
// the project's owner (and project) to be pullable by the service.
base::Result<void> validateTcrImage(const config::CachedProject& project, std::string_view image,
                                    const projects::v1alpha::Region& region);
// The store marked as the project's default, else the one of the default name.
base::Result<std::string> determineDefaultStoreName(const client::ConfiguredK8sClient& k8s);
base::Result<void> doStoreExistInProject(const client::ConfiguredK8sClient& k8s,
                                         std::string_view store);

}  // namespace tovra::cmd
