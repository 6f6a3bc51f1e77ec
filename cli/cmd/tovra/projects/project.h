// The `projects` tree; its subtrees, each in a file of its own, are added by projectCommand.
#pragma once

#include "cli/cmd/tovra/cmdutil/command_options.h"

namespace tovra::cmd {

Command projectCommand(App& app);

Command configProjectCommands(App& app);  // project_config.cc
Command hostnamesCommand(App& app);       // project_hostnames.cc
Command projectTokensCommand(App& app);   // project_tokens.cc
Command projectRegionsCommand(App& app);  // project_regions.cc

}  // namespace tovra::cmd
