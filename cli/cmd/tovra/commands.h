// Constructors of the top-level command trees, in the order the root adds them.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"
#include "lib/cmdline/command.h"

namespace tovra::cmd {

using cmdline::Command;
using command::App;

Command authCommand(App& app);
Command organizationCommand(App& app);
Command regionCommand(App& app);
Command projectCommand(App& app);
Command roleCommand(App& app);
Command configCommand(App& app);
Command dockerCommand(App& app);
Command quickstartCommand(App& app);
Command secretCommand(App& app);
Command servicesCommand(App& app);
Command storesCommand(App& app);
Command logsCommand(App& app, bool hidden);
Command routesCommand(App& app);
Command containerRegistryCommand(App& app);
Command localCommand(App& app);

// Subtrees of `projects`, each in a file of its own.
Command configProjectCommands(App& app);  // project_config.cc
Command hostnamesCommand(App& app);       // project_hostnames.cc
Command projectTokensCommand(App& app);   // project_tokens.cc
Command projectRegionsCommand(App& app);  // project_regions.cc
Command observabilityCommand(App& app);   // observability.cc

// The root with every tree added.
Command createRootCommand(App& app);

}  // namespace tovra::cmd
