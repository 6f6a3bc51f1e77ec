/*
 * Runs a command inside the test process, with strings for its streams and a map for its
 * environment; finish comes before the output is collected, so whatever it writes there is part of
 * the result.
 */
#include "tests/commands/in_process.h"

#include "cli/cmd/tovra/commands.h"
#include "cli/cmd/tovra/finish.h"

namespace tovra::cmd {

Program::Program(tests::platform::CLIEnv& platformEnv, std::map<std::string, std::string> extraEnv)
    : env(std::move(extraEnv)), app(in, out, err) {
  // emplace leaves a key that is already there alone, which is how an entry of extraEnv wins.
  for (const auto& [k, v] : platformEnv.env) env.emplace(k, v);
  app.home = platformEnv.home();
  app.getenv = [this](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

testsupport::ProcessResult Program::run(cmdline::Command& root, const cmdline::Args& args,
                                        const std::string& input) {
  // str() replaces the text but keeps the end-of-file state of an earlier run, which would make
  // the new input unreadable.
  in.clear();
  in.str(input);
  app.commandLine = args;
  outcome_ = cmdline::Execute(root, args, out, err);
  int status = finish(app, outcome_);
  return {out.str(), err.str(), status};
}

testsupport::ProcessResult runInProcess(tests::platform::CLIEnv& env, const cmdline::Args& args,
                                        const std::string& input) {
  Program p(env);
  Command root = createRootCommand(p.app);
  return p.run(root, args, input);
}

}  // namespace tovra::cmd
