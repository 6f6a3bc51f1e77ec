// The organizations tree, and the parts of it that live in files of their own.
#pragma once

#include "cli/internal/command/app.h"
#include "lib/cmdline/command.h"

namespace tovra::cmd {

cmdline::Command organizationCommand(command::App& app);

// `organizations auth`: the organization's OpenID authentication domains.
cmdline::Command organizationAuthCommands(command::App& app);

}  // namespace tovra::cmd
