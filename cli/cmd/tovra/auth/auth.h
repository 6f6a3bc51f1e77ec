// The `auth` tree, and the pieces of it that live in files of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tovra/cmdutil/command_options.h"
#include "lib/base/error.h"

namespace tovra::cmd {

Command authCommand(App& app);

// `auth tokens`: the user's own server-side tokens (auth_tokens.cc).
Command tokensCommand(App& app);
// `auth container-registry`: the registry credential helper (auth_container_registry.cc).
Command containerRegistryAuthCommand(App& app);
// The names of the token scopes in lower case, in ascending byte order: what
// a user may type for a scope (auth_tokens.cc).
std::vector<std::string> setupValidTokenScopes();

// Writes `line` and a line break straight to standard output: the success
// lines that scripts read, shown even with --quiet.
base::Result<void> printStdoutLine(App& app, std::string_view line);

// Whether the approval page of a pending login may be handed to the desktop
// opener: https, or http to a loopback host or from a platform that is spoken
// to in plain text. Other addresses are only printed.
bool loginPageOpenable(std::string_view url, bool plainTextManagement);

}  // namespace tovra::cmd
