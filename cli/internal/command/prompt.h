// The questions a command asks before it changes something: a Yes/No
// confirmation that disabled prompts answer with Yes, and a typed
// confirmation that always asks.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/term/console.h"

namespace tovra::command {

struct App;

// Detail of the error of a prompt that could not run or was abandoned. The
// prompt has already printed "Prompt failed: REASON" where it was drawn; the
// process is to end with status 1 without a further message and without the
// error hook.
struct PromptFailed {};

// Detail of GetenvBool's error for a variable that is unset or empty.
struct EnvVarEmpty {};

// The App's streams for the prompts of lib/term, with the process's terminal
// behind them when the App reads the process's standard input: keys then come
// from standard input and, when that is a terminal, the prompt is drawn on
// it rather than on standard output.
term::Console consoleOf(App& app);

// The variable as a boolean: "1", "t", "T", "TRUE", "true", "True" and their
// false counterparts. Unset or empty gives the error "getenv: environment
// variable empty" (detail EnvVarEmpty), anything else a syntax error.
base::Result<bool> GetenvBool(const App& app, const std::string& name);

// Whether Yes/No confirmations answer themselves: --disable-prompt, or a true
// TOVRA_DISABLE_PROMPTS.
bool promptsDisabled(const App& app);

// Prints `message` as given and lets the user choose between "No" (where the
// cursor starts) and "Yes" under the title `label`; true only for "Yes".
// Answers true at once, printing nothing, when prompts are disabled.
base::Result<bool> PromptGetConfirmation(App& app, std::string_view message,
                                         std::string_view label);

// Lets the user choose between "Yes" (where the cursor starts) and "No" under the title
// `label`; true only for "Yes". For offers to change what the user gave: only
// --disable-prompt skips the question, and then `otherwise` is the answer.
base::Result<bool> PromptYesNo(App& app, std::string_view label, bool otherwise);

// Prints `message` as given and asks for a text under `label` until the user
// types `expected` exactly ("invalid name entered" otherwise), three times at
// most. Asked even when prompts are disabled, and only of a terminal: it
// guards what cannot be undone.
base::Result<bool> PromptGetTypedConfirmation(App& app, std::string_view message,
                                              std::string_view label, std::string_view expected);

}  // namespace tovra::command
