// A small program around the prompts and the editor loop, for the tests that
// drive them in a real terminal: `prompt_sample [--disable-prompt] MODE` with
// MODE confirm, typed, password or edit.
#include <iostream>
#include <string>
#include <vector>

#include "cli/internal/command/app.h"
#include "cli/internal/command/editor.h"
#include "cli/internal/command/prompt.h"
#include "lib/term/prompts.h"

using namespace tovra::command;

namespace {

base::Result<std::string> run(App& app, const std::string& mode) {
  if (mode == "confirm") {
    bool yes = TRY(PromptGetConfirmation(app, "Delete it?\n", "Do you want to continue ?"));
    return yes ? "yes" : "no";
  }
  if (mode == "typed") {
    bool yes = TRY(PromptGetTypedConfirmation(
        app, "Delete it for good?\n", "Please type the name of the service to confirm.", "my-svc"));
    return yes ? "yes" : "no";
  }
  if (mode == "password") return term::promptPassword(consoleOf(app), "Password: ");
  if (mode == "edit") {
    std::string applied;
    TRY(TryEdit(app, "route-*.yaml", "spec: {}\n",
                [&](const std::string& edited) -> base::Result<void> {
                  if (edited.find("ok") == std::string::npos)
                    return base::failf("the descriptor was refused");
                  applied = edited;
                  return {};
                }));
    return applied;
  }
  return base::failf("unknown mode {}", mode);
}

}  // namespace

int main(int argc, char** argv) {
  App app(IOStreams::system());
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--disable-prompt") {
    app.flags.DisablePrompt = true;
    args.erase(args.begin());
  }
  auto answer = run(app, args.empty() ? "" : args[0]);
  if (!answer) {
    // The prompt has said why already.
    if (answer.error().as<PromptFailed>()) return 1;
    std::cerr << "Error: " << answer.error().text() << "\n";
    return 1;
  }
  std::cout << "answer: " << *answer << "\n";
  return 0;
}
