// The text of a descriptor that an `apply` command reads: the whole file it names, or standard
// input to its end, read before any request; the one an `export` command writes, and the one
// an `edit` command has the user change.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/internal/command/app.h"
#include "lib/base/error.h"
#include "lib/cmdline/flags.h"

namespace tovra::cmd {

// `file` empty: standard input.
base::Result<std::string> readDescriptorInput(command::App& app, const std::string& file);

// `text` on standard output, followed by `outputEnd`, or, with `file`, as the whole file.
// A write that fails is "`failure`: why", `failure` naming the file where it wants to.
base::Result<void> printOrWriteDescriptor(command::App& app, const std::string& file,
                                          const std::string& text, std::string_view failure,
                                          std::string_view outputEnd = "");

// Reads the object with `fetch` and settles its global or regional mode once, before the
// editor (`validateAndUpdateResourceSync` of `region`, with its question), has the user edit
// what `text` then makes of it, and saves each attempt with `save` until one is taken
// (command::TryEdit). An attempt after a refusal fetches the object again first, since the
// one read before may be what was refused as stale, and would be again on every attempt; the
// fetched object keeps the mode settled before the editor, and nothing is asked again.
base::Result<void> editFetchingAgain(
    command::App& app, std::string_view pattern, singleRegionResourceOpts& region,
    const RegionTarget& target, deployment::v1alpha1::SyncableResource& object,
    const std::function<base::Result<void>()>& fetch,
    const std::function<base::Result<std::string>()>& text,
    const std::function<base::Result<void>(const std::string&)>& save);

// --file of a descriptor's export and apply commands, with the help text of each.
struct descriptorFileOpts {
  std::string file{};
  std::string fileHelp{};

  void addFlags(cmdline::FlagSet& flags) { flags.StringVar(file, "file", 'f', "", fileHelp); }
};

}  // namespace tovra::cmd
