// Changing a text in the user's editor, and the loop that lets the user edit
// a descriptor until the platform accepts it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace tovra::command {

struct App;

// Writes `content` to a new file in the temporary folder (TMPDIR, else /tmp)
// named after `pattern`, its last "*" replaced by a random part; runs the
// editor on it and returns what the file holds when the editor ends. The file
// is created with mode 0600 and removed on every way out.
//
// The editor is EDITOR, or "vim" when that is unset or blank: a program
// (looked up on PATH when it has no "/") and maybe arguments, split into words
// as a shell would split them, but never run by a shell. The file's path is
// added as the last argument. The editor gets the process's standard input,
// output and error; a failure to start it or an exit status other than 0 is
// the error.
base::Result<std::string> Edit(App& app, std::string_view pattern, std::string_view content);

using ApplyFunc = std::function<base::Result<void>(const std::string& edited)>;

// Edits `content` and hands the result to `apply` until it succeeds. After a
// refusal the user is asked whether to edit again, starting from the text as
// they left it; No returns the refusal. With prompts disabled the refusal is
// returned at once: nobody could stop an editor that never changes the text.
base::Result<void> TryEdit(App& app, std::string_view pattern, std::string content,
                           const ApplyFunc& apply);

// The words of an EDITOR value: blanks separate words; single quotes keep
// everything, double quotes keep everything but \\, \", \$ and \`; a
// backslash outside quotes keeps the next character. Nothing is expanded.
base::Result<std::vector<std::string>> splitEditorCommand(std::string_view value);

}  // namespace tovra::command
