// What the component and view commands share: the project and region of a
// deployed service, and the back office of the service they look into.
#pragma once

#include <memory>
#include <string>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "lib/base/error.h"

namespace tovra::backoffice {
class Client;
}

namespace tovra::cmd {

// service_components.cc, service_views.cc; `local` for the tree under `local`.
Command serviceComponentsCommand(App& app, bool local);
Command viewsCommand(App& app, bool local);

// The group of the component and view commands: the region options, and the
// back office of the service.
struct serviceComponentsOpts : multiRegionResourceOpts {
  serviceComponentsOpts(App& app, bool local) : multiRegionResourceOpts(app), local(local) {}

  // The group of a command of the tree under `local`, whose back offices run
  // on this machine.
  const bool local;

  // Resolves the project and region, except under `local`.
  base::Result<void> validate(Command& cmd, const Args& args);
  // The back office of `serviceName`: through the selected region's
  // back-office proxy, or under `local` at the published port of the runtime
  // container of that name. Nothing is dialled until the first call.
  base::Result<std::unique_ptr<backoffice::Client>> getBackofficeClient(
      const std::string& serviceName);
};

}  // namespace tovra::cmd
