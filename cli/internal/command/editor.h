// Changing a text in the user's editor, and the loop that lets the user edit
// a descriptor until the platform accepts it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace tovra::command {

struct App;

// Writes `content` to a new file in the temporary folder (TMPDIR, else /tmp)
// named after `pattern`, its last "*" replaced by a random part; runs the
// editor on it and returns what the file holds when the editor ends. The file
// is created with mode 0600 and removed on every way out, SIGHUP and SIGTERM
// included (they end the editor too).
//
// The editor is EDITOR, or "vim" when that is unset or empty: the program it
// names (looked up on PATH when it has no "/"), blanks and all; else its words
// as a shell would split them ("code --wait"), quotes and backslashes honoured
// but nothing expanded, the first word the program. No shell runs it. The
// file's path is the last argument. The editor gets the process's standard
// input, output and error; a failure to start it or an exit status other than
// 0 is the error.
base::Result<std::string> Edit(App& app, std::string_view pattern, std::string_view content);

using ApplyFunc = std::function<base::Result<void>(const std::string& edited)>;

// Edits `content` and hands the result to `apply` until it succeeds. After a
// refusal the user is asked whether to edit again, starting from the text as
// they left it; No returns the refusal. With prompts disabled the refusal is
// returned at once: nobody could stop an editor that never changes the text.
base::Result<void> TryEdit(App& app, std::string_view pattern, std::string content,
                           const ApplyFunc& apply);

}  // namespace tovra::command
