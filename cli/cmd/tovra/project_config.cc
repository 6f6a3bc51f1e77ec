/*
 * Builds a bare `config` command without help, action or subcommands.
 */
#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command configProjectCommands(App& /*app*/) { return Command({.use = "config"}); }

}  // namespace tovra::cmd
