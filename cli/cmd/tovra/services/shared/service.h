// What the commands on deployed services share: the argument rule of a
// service name, the checks that a service exists, is not deleted and runs,
// and the rewrite of the platform's container messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tovra/cmdutil/command_options.h"
#include "lib/base/error.h"

namespace k8s {
struct ContainerState;
}
namespace tovra::client {
class ConfiguredK8sClient;
}
namespace tovra::deployment::v1alpha1 {
class TovraService;
class TovraServiceList;
}  // namespace tovra::deployment::v1alpha1

namespace tovra::cmd {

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

}  // namespace tovra::cmd
