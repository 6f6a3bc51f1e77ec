// The text of a descriptor that an `apply` command reads: the whole file it names, or standard
// input to its end, read before any request.
#pragma once

#include <string>

#include "cli/internal/command/app.h"
#include "lib/base/error.h"

namespace tovra::cmd {

// `file` empty: standard input.
base::Result<std::string> readDescriptorInput(command::App& app, const std::string& file);

}  // namespace tovra::cmd
