// The options of `services deploy`, apart so that their checks and the
// object they build can be tried without a platform.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

#include "cli/cmd/tovra/settings.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::cmd {

struct deployServiceOptions : singleRegionResourceOpts {
  std::string withStoreName;                        // --with-store
  bool withNoStore = false;                         // --with-no-store
  std::map<std::string, std::string> envMap;        // --env
  std::map<std::string, std::string> secretEnvMap;  // --secret-env, NAME=secret/key
  std::int32_t minInstances = -1;                   // --min-instances; -1: not given
  std::int32_t maxInstances = -1;                   // --max-instances; -1: not given
  bool withEmbeddedRuntime = false;                 // --with-embedded-runtime

  void addFlags(cmdline::FlagSet& flags);
  // Lists the environment on `out`, then fails once with every problem of
  // the options.
  base::Result<void> doValidate(std::ostream& out) const;
  // The service as this command line describes it; `store` is ignored with
  // --with-no-store.
  base::Result<deployment::v1alpha1::TovraService> generateTovraService(
      const std::string& name, const std::string& image, const std::string& store) const;
  // Creates the service, or updates the one of that name in place.
  base::Result<void> deployService(App& app, cmdline::Command& cmd,
                                   const client::ConfiguredK8sClient& k8s, const std::string& name,
                                   const std::string& image);
};

// The key of a --secret-env value "secret-name/key".
base::Result<std::string> getSecretKey(std::string_view secretEnv);
base::Result<void> validateDeployServiceArgs(const cmdline::Command& cmd,
                                             const cmdline::Args& args);

}  // namespace tovra::cmd
