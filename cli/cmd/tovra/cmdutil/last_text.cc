/*
 * Packs a command's closing text and exit status into an error value whose cause, SilentError,
 * carries no message.
 */
#include "cli/cmd/tovra/cmdutil/last_text.h"

#include "lib/cmdline/command.h"

namespace tovra::cmd {

base::Error endWith(LastText last) {
  // Copied because `last` is moved whole in the same call and keeps its own text.
  std::string text = last.text;
  return base::Error::withDetail(std::move(text), std::move(last),
                                 base::Error::withDetail("", cmdline::SilentError{}));
}

}  // namespace tovra::cmd
