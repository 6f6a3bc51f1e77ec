// `services deploy`, with its options apart so that their checks and the
// object they build can be tried without a platform, and the choices of the
// deploy that the descriptor commands make too (registry images, the default
// store).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::config {
struct CachedProject;
}
namespace tovra::projects::v1alpha {
class Region;
}

namespace tovra::cmd {

Command deployServicesCommand(App& app);

struct deployServiceOptions : commandOptions {
  explicit deployServiceOptions(App& app) : commandOptions(app), region(app) {}

  singleRegionResourceOpts region;
  std::string withStoreName;                        // --with-store
  bool withNoStore = false;                         // --with-no-store
  std::map<std::string, std::string> envMap;        // --env
  std::map<std::string, std::string> secretEnvMap;  // --secret-env, NAME=secret/key
  std::optional<std::int32_t> minInstances;         // --min-instances
  std::optional<std::int32_t> maxInstances;         // --max-instances
  bool withEmbeddedRuntime = false;                 // --with-embedded-runtime

  void addFlags(cmdline::FlagSet& flags);
  // The group's checks, then the listing of the environment, then validateOptions.
  base::Result<void> validate(Command& cmd, const Args& args);
  base::Result<void> run(Command& cmd, const Args& args);

  // The environment the service gets, as the command shows it before deploying.
  void printEnvironment(std::ostream& out) const;
  // Fails once with every problem of the options.
  base::Result<void> validateOptions() const;
  // The service as this command line describes it; `store` is ignored with
  // --with-no-store.
  base::Result<deployment::v1alpha1::TovraService> generateTovraService(
      const std::string& name, const std::string& image, const std::string& store) const;
  // Creates the service in `target`, or updates the one of that name in place.
  base::Result<void> deployService(const RegionTarget& target, const std::string& name,
                                   const std::string& image);

 private:
  // The flags' own values: -1 is "not given", as the help says.
  std::int32_t minInstancesFlag = -1;
  std::int32_t maxInstancesFlag = -1;
  // Sets the instance limits that were given on `spec`'s autoscaling.
  void mergeAutoscaling(deployment::v1alpha1::TovraServiceSpec& spec) const;
};

// The key of a --secret-env value "secret-name/key".
base::Result<std::string> getSecretKey(std::string_view secretEnv);
base::Result<void> validateDeployServiceArgs(const cmdline::Command& cmd,
                                             const cmdline::Args& args);

// Whether `image` names a repository of the platform's own registries, served under
// `registryDomains` (util::RegistryDomains).
bool isTcrImage(std::string_view image, const std::vector<std::string>& registryDomains);
// A platform registry image must live under the region's registry host and
// the project's owner (and project) to be pullable by the service.
base::Result<void> validateTCRImage(const config::CachedProject& project, std::string_view image,
                                    const projects::v1alpha::Region& region);
// The store marked as the project's default, else the one of the default name.
base::Result<std::string> determineDefaultStoreName(const client::ConfiguredK8sClient& k8s);
base::Result<void> doStoreExistInProject(const client::ConfiguredK8sClient& k8s,
                                         std::string_view store);

}  // namespace tovra::cmd
