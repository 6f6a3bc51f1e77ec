/*
 * Two independent helpers that work on plain values: one picks a completion shell from a flag, an
 * argument or the environment, the other renders a Markdown index page.
 */
#include "cli/internal/command/builtins.h"

#include <algorithm>
#include <cctype>

#include "lib/strings/strings.h"

namespace tovra::command {

base::Result<Shell> chooseShell(std::string_view shellFlag, const std::vector<std::string>& args,
                                std::string_view shellEnv) {
  std::string chosen;
  if (!shellFlag.empty()) {
    chosen = shellFlag;
  } else if (!args.empty()) {
    // Only the first argument counts; further ones are ignored.
    chosen = args[0];
  } else {
    if (shellEnv.empty())
      return base::failf("valid arguments 'bash', 'zsh', 'fish' or 'powershell'");
    size_t slash = shellEnv.rfind('/');
    // "/usr/bin/zsh" has its last slash at 8, so the rest from 9 is "zsh". A value without a slash
    // is taken whole.
    chosen = slash == std::string_view::npos ? shellEnv : shellEnv.substr(slash + 1);
    if (chosen == "powershell.exe") chosen = "powershell";
  }
  // Lowered only for the comparison, so "BASH" works while the error below repeats the name as
  // typed.
  std::string lower = strings::ToLower(chosen);
  if (lower == "bash") return Shell::Bash;
  if (lower == "zsh") return Shell::Zsh;
  if (lower == "fish") return Shell::Fish;
  if (lower == "powershell") return Shell::PowerShell;
  return base::failf("unknown shell: {}", chosen);
}

std::string markdownIndex(std::string_view rootName, std::string_view version, std::time_t now,
                          std::vector<std::string> pagePaths) {
  // The list was passed by value, so sorting leaves the caller's copy alone.
  std::sort(pagePaths.begin(), pagePaths.end());
  std::string entries;
  for (const std::string& path : pagePaths) {
    std::string label = path;
    // Only the label loses its suffix and underscores; the link keeps the exact path.
    if (label.ends_with(".md")) label.resize(label.size() - 3);
    std::replace(label.begin(), label.end(), '_', ' ');
    entries += fmt::format("* [{}]({})\n", label, path);
  }
  std::tm local{};
  localtime_r(&now, &local);
  char when[64];
  std::strftime(when, sizeof when, "%d %b %y %H:%M %Z", &local);
  return fmt::format(
      "# {} reference documentation\n\nThis is the reference documentation for the `{}` "
      "command.\n\n@@toc {{ depth=1 }}\n\n*This documentation was generated on {} for version {} "
      "of `{}`*.\n\n@@@index\n\n{}\n@@@\n",
      rootName, rootName, when, version, rootName, entries);
}

}  // namespace tovra::command
