#include "cli/internal/command/prompt.h"

#include "lib/cmdline/command.h"

#include <vector>

#include "cli/internal/command/app.h"
#include "cli/internal/printer/format.h"
#include "lib/term/prompts.h"

namespace tovra::command {
namespace {

base::Result<bool> promptFailed(const term::Console& c, const base::Error& reason) {
  c.out << "Prompt failed: " << reason.text() << "\n" << std::flush;
  std::string text = "prompt failed: " + reason.text();
  // "Prompt failed: ..." is on the screen already; no "Error:" line repeats it.
  return base::fail(base::Error::withDetail(text, PromptFailed{},
                                            base::Error::withDetail(text, cmdline::SilentError{})));
}

// The message is the caller's, often with a name from the platform in it, so
// its control characters are escaped; the prompt itself starts on a line of
// its own.
void printMessage(const term::Console& c, std::string_view message) {
  c.out << printer::escapeControlsInLines(message);
  if (!message.empty() && message.back() != '\n' && message.back() != '\r') c.out << "\n";
}

}  // namespace

term::Console consoleOf(App& app) {
  IOStreams& io = app.io;
  if (io.inFD < 0) return {io.in, io.out, -1};
  // Keys from a terminal: the prompt is drawn there, not in the file or pipe
  // that standard output may be, after what the command has printed so far.
  if (io.stdinTTY && !app.terminal) app.terminal = term::openTerminalOutput(io.inFD);
  if (!io.stdinTTY || !app.terminal) return {io.in, io.out, io.inFD};
  io.out.flush();
  io.err.flush();
  return {io.in, *app.terminal, io.inFD};
}

base::Result<bool> GetenvBool(const App& app, const std::string& name) {
  std::string v = app.getenv(name);
  if (v.empty())
    return base::fail(base::Error::withDetail("getenv: environment variable empty", EnvVarEmpty{}));
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
    return false;
  return base::failf("invalid boolean value \"{}\"", v);
}

bool promptsDisabled(const App& app) {
  return app.flags.DisablePrompt || GetenvBool(app, "TOVRA_DISABLE_PROMPTS").value_or(false);
}

base::Result<bool> PromptGetConfirmation(App& app, std::string_view message,
                                         std::string_view label) {
  if (promptsDisabled(app)) return true;
  term::Console console = consoleOf(app);
  printMessage(console, message);
  static const std::vector<std::string> items = {"No", "Yes"};
  auto chosen = term::selectItem(console, label, items, 0);
  if (!chosen) return promptFailed(console, chosen.error());
  return *chosen == 1;
}

base::Result<bool> PromptYesNo(App& app, std::string_view label, bool otherwise) {
  if (app.flags.DisablePrompt) return otherwise;
  static const std::vector<std::string> items = {"Yes", "No"};
  term::Console console = consoleOf(app);
  auto chosen = term::selectItem(console, label, items, 0);
  if (!chosen) return promptFailed(console, chosen.error());
  return *chosen == 0;
}

base::Result<bool> PromptGetTypedConfirmation(App& app, std::string_view message,
                                              std::string_view label, std::string_view expected) {
  term::Console console = consoleOf(app);
  printMessage(console, message);
  std::string want(expected);
  auto typed =
      term::promptText(console, {.label = std::string(label),
                                 .validate = [&want](std::string_view s) -> base::Result<void> {
                                   if (s != want) return base::failf("invalid name entered");
                                   return {};
                                 },
                                 .terminalOnly = true});
  if (!typed) return promptFailed(console, typed.error());
  return *typed == want;
}

}  // namespace tovra::command
