// Markdown reference pages, one per command: "## prog sub", synopsis, usage,
// examples, options, options inherited from parent commands, and links to the
// parent and the subcommands under "### SEE ALSO".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/cmdline/command.h"

namespace cmdline {

struct MarkdownOptions {
  // Text put ahead of each page, given the page's path; none when empty.
  std::function<std::string(const std::string& path)> prepend{};
  // Rewrites each link target between pages ("prog_sub.md"); kept when empty.
  std::function<std::string(const std::string& target)> link{};
};

// The page of `cmd`.
std::string MarkdownPage(Command& cmd, const MarkdownOptions& options = {});

// Writes the pages of `cmd` and of every available command below it into
// `dir`, subcommands in name order and each before its parent's own page.
// A page is named after the command path, blanks made "_", plus ".md", and
// is created or truncated with mode 0666 (less the umask). Returns the path
// of every page written (`dir` joined with the file name), in writing order.
base::Result<std::vector<std::string>> WriteMarkdownTree(Command& cmd, const std::string& dir,
                                                         const MarkdownOptions& options = {});

}  // namespace cmdline
