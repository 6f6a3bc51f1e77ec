// Pieces of the built-in commands that need no command tree: choosing the
// completion shell and writing the index of the reference pages.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace tovra::command {

enum class Shell { Bash, Zsh, Fish, PowerShell };

// The shell for `completion`: the --shell value, else the first argument, else
// the last element of $SHELL.
base::Result<Shell> chooseShell(std::string_view shellFlag, const std::vector<std::string>& args,
                                std::string_view shellEnv);

// The index page of the reference pages: one entry per page path (sorted here),
// the generation time in the local zone as "05 Mar 24 14:07 UTC".
std::string markdownIndex(std::string_view rootName, std::string_view version, std::time_t now,
                          std::vector<std::string> pagePaths);

}  // namespace tovra::command
