// The Bash completion script of the program's tree, written when the program is built
// (bash_completion_main.cc); linked into the program alone.
#pragma once

#include <string_view>

namespace tovra::cmd {

extern const std::string_view kBashCompletion;

}  // namespace tovra::cmd
