// The parts of the organizations tree that live in files of their own.
#pragma once

#include "cli/internal/command/app.h"
#include "lib/cmdline/command.h"

namespace tovra::cmd {

// `organizations auth`: the organization's OpenID authentication domains.
cmdline::Command organizationAuthCommands(command::App& app);

}  // namespace tovra::cmd
