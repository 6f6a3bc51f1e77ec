// What main runs after a command failed: an error from a region's resource
// API says something about the cached state, which is put right for the next
// command.
#pragma once

#include "cli/internal/command/app.h"
#include "cli/internal/names/names.h"
#include "lib/base/error.h"
#include "lib/cmdline/command.h"

namespace tovra::cmd {

using command::App;

// The failed command's project without any remote call; empty when unknown.
names::ProjectName maybeCurrentProject(App& app, cmdline::Command& cmd);
// A Forbidden from a region checks the project and clears the project and
// region caches; an Unauthorized drops the cached access token.
void handleK8sServiceError(App& app, const names::ProjectName& project, const base::Error& err);
// The hook, after a region refused the command (Forbidden, Unauthorized) and
// unless a prompt failed.
void runErrorHook(App& app, cmdline::Command& cmd, const base::Error& err);

}  // namespace tovra::cmd
