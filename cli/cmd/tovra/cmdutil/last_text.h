// What a command that ends with a text of its own hands to finish
// (cli/cmd/tovra/finish.h).
#pragma once

#include <string>

#include "lib/base/error.h"

namespace tovra::cmd {

// The end of a command that says its last words itself, in place of a result
// or an error message: a text written whole, as the last thing, on standard
// output or error, and the exit status.
struct LastText {
  std::string text;
  bool toErr = false;
  int status = 0;
  // Threads of the command may still write when it returns: the text is then
  // written under the output lock, which stays taken to the end of the
  // process, so that nothing they write lands after it.
  bool othersWrite = false;
};

// The error a command returns to end with `last`. The framework prints
// nothing for it and finish writes the text.
base::Error endWith(LastText last);

}  // namespace tovra::cmd
