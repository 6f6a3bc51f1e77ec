// The containers of services running on this machine: runtime containers
// (made from one of the platform's runtime images) and the local console's,
// found through the container engine. Every query makes its own engine client,
// so the periodic tasks of a local run share no engine state, and none has a
// time limit.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tovra/services/shared/service.h"
#include "cli/internal/util/deployment.h"
#include "lib/base/error.h"
#include "lib/engine/engine.h"

namespace tovra::cmd {

// The image repositories, deployment settings (see cli/internal/util/deployment.h).
std::string localConsoleImage(const util::Getenv& getenv);
inline constexpr const char localConsoleImageVersion[] = "1.2.0";
// localConsoleImage():localConsoleImageVersion, the image a local run starts.
std::string localConsoleImageName(const util::Getenv& getenv);
std::string runtimeImage(const util::Getenv& getenv);
std::string proxyImage(const util::Getenv& getenv);
std::string newTovraRuntimeImage(const util::Getenv& getenv);

// The running containers, in the engine's order.
base::Result<std::vector<engine::Container>> getContainers();
// Whether `image` is made from one of the runtime repositories.
bool isRuntime(std::string_view image, const util::Getenv& getenv);
bool isLocalConsole(const engine::Container& container, const util::Getenv& getenv);
// True unless a local console container runs; also when the engine can't be asked.
bool isLocalConsoleDown(const util::Getenv& getenv);
// The text after the last ":" of `image`, the whole reference when it has none.
std::string getContainerVersion(std::string_view image);
// The first name of `container` without its leading "/"; "" when it has none.
std::string firstName(const engine::Container& container);

// The running runtime containers, in listing order.
base::Result<std::vector<engine::Container>> runtimeContainers(const util::Getenv& getenv);
// The inspection record of each running runtime container, or the first failure.
base::Result<std::vector<engine::ContainerJSON>> runtimeContainersDetailed(
    const util::Getenv& getenv);
// Running runtime containers by their first name without its "/" (a later one
// replaces an earlier one of the same name; one without a name is left out),
// or the engine's error when it can't be asked.
base::Result<std::map<std::string, engine::Container>> runtimeContainersByName(
    const util::Getenv& getenv);

// The runtime containers on this machine as service objects, for
// `local services list`.
class localClient : public serviceClient {
 public:
  // `getenv` reads the deployment settings that name the runtime images.
  explicit localClient(util::Getenv getenv) : getenv_(std::move(getenv)) {}
  base::Result<deployment::v1alpha1::TovraServiceList> GetTovraServices() const override;

 private:
  util::Getenv getenv_;
};

}  // namespace tovra::cmd
