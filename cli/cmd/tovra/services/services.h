// The `services` group and its namesake under `local`, with the commands of this
// folder; the larger parts have headers of their own in the folders below.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"

namespace tovra::cmd {

Command servicesCommand(App& app);
// The `services` group of the `local` tree: list, components and views.
Command localServicesCommand(App& app);

Command listServicesCommand(App& app, bool local);  // service_list.cc
Command getServiceCommand(App& app);                // service_get.cc
// service_lifecycle.cc
Command deleteServicesCommand(App& app);
Command restoreServiceCommand(App& app);
Command pauseServiceCommand(App& app);
Command resumeServiceCommand(App& app);
Command restartServicesCommand(App& app);
// service_expose.cc
Command exposeServicesCommand(App& app);
Command unexposeServicesCommand(App& app);

}  // namespace tovra::cmd
