// The program in this process against the test platform, for the command
// tests where the process itself is not what is tested: the home, the
// environment and the platform of a CLIEnv, an App with its own streams, and
// the end that main gives a run (finish: status 1 and the error hook after
// an error).
//
//   auto env = CLIEnv::start(fixture);
//   auto r = runInProcess(**env, {"projects", "list", "-o", "json"});
//   EXPECT_EQ(r.status, 0) << r.err;
//
// What the program reads of the environment comes from `CLIEnv::env` through
// `App::getenv`; the few settings of libraries that read the process's own
// environment (TLS roots, the container engine's address) stay with the
// built program (`CLIEnv::run`).
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "cli/internal/command/app.h"
#include "lib/cmdline/command.h"
#include "tests/platform/cli_env.h"
#include "tests/support/process.h"

namespace tovra::cmd {

class Program {
 public:
  // `extraEnv` is added to the environment of `env`, and wins over it.
  explicit Program(tests::platform::CLIEnv& env, std::map<std::string, std::string> extraEnv = {});
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs `tovra ARGS` on `root` with `input` on standard input; the
  // streams keep what every run on this Program wrote.
  testsupport::ProcessResult run(cmdline::Command& root, const cmdline::Args& args,
                                 const std::string& input = "");
  // The outcome of the last run.
  const cmdline::Outcome& outcome() const { return outcome_; }

  std::istringstream in;
  std::ostringstream out, err;
  std::map<std::string, std::string> env;
  command::App app;

 private:
  cmdline::Outcome outcome_{nullptr, {}};
};

// One run of the whole command tree, as main builds it, on a fresh Program.
testsupport::ProcessResult runInProcess(tests::platform::CLIEnv& env, const cmdline::Args& args,
                                        const std::string& input = "");

}  // namespace tovra::cmd
