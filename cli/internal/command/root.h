// The root command of the program: its global flags, the built-in commands
// (completion, version, docs, generate-markdown-docs) and the pre-run step
// that runs before every subcommand.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/internal/command/app.h"
#include "lib/base/error.h"
#include "lib/cmdline/command.h"

namespace tovra::command {

// The root command named `use`, with the pre-run step bound to `app`.
cmdline::Command InitRootCommand(App& app, std::string use, std::string shortHelp,
                                 std::string longHelp);

// Resolves the file paths and the context from app.flags and the environment,
// loads the configuration, and completes the host and transport switches of
// app.flags from the selected context.
base::Result<std::unique_ptr<config::Config>> LoadConfig(App& app);

// The command path as the user typed it: " svc list" for `tovra svc list`.
std::string calledAsPath(const cmdline::Command& cmd);
// calledAsPath, a blank, and the positional arguments joined by blanks. This
// text travels with every call, so secrets given as arguments are masked.
std::string actualArgs(const cmdline::Command& cmd, const cmdline::Args& args);
// `args` with "***" for each that `cmd` declares a secret (its `secretArg`).
cmdline::Args maskSecretArgs(const cmdline::Command& cmd, cmdline::Args args);

// The printer of this run, from --output, --verbose, --quiet and the current
// project (TOVRA_PROJECT, else the context's "project" when there is `conf`).
std::unique_ptr<printer::Printer> initPrinter(App& app, const config::Config* conf);

// The management client of this run, from the global flags and `conf`, for
// the command `commandPath` given as `shownArgs` (see actualArgs); nothing is
// sent yet.
base::Result<std::unique_ptr<client::Client>> initClient(App& app, const std::string& rootName,
                                                         const std::string& commandPath,
                                                         const std::string& shownArgs,
                                                         const std::string& version,
                                                         config::Config& conf);

// Reports the command's use to the platform, for a command that makes no
// other call. The outcome does not concern the user, nor does a client that
// cannot be built: such a command works without the platform.
void track(App& app);

// Hides a persistent flag of `cmd`; a missing flag is a programming error.
void markHidden(cmdline::Command& cmd, std::string_view flag);

// A value of --config or --cache-file: "~" at the start stands for `home`.
std::string expandHome(std::string_view path, std::string_view home);

// The standard base64 of the SHA-256 digest of `token`.
std::string tokenHash(std::string_view token);

}  // namespace tovra::command
