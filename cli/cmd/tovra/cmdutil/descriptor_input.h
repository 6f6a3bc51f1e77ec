// The text of a descriptor that an `apply` command reads: the whole file it names, or standard
// input to its end, read before any request.
#pragma once

#include <string>

#include "cli/internal/command/app.h"
#include "lib/base/error.h"
#include "lib/cmdline/flags.h"

namespace tovra::cmd {

// `file` empty: standard input.
base::Result<std::string> readDescriptorInput(command::App& app, const std::string& file);

// --file of a descriptor's export and apply commands, with the help text of each.
struct descriptorFileOpts {
  std::string file{};
  std::string fileHelp{};

  void addFlags(cmdline::FlagSet& flags) { flags.StringVar(file, "file", 'f', "", fileHelp); }
};

}  // namespace tovra::cmd
