// Files and standard input without end, given to the built program as a careless user would
// (a device, a pipe from `yes`): each read stops at the limit of what it reads and the
// command fails with an error that names the file and the limit, never by running out of
// memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/commands/service_test_fixture.h"
#include "tests/platform/cli_env.h"
#include "tests/support/process.h"

namespace {

using namespace tovra::cmd::servicetest;

TEST(InputLimits, EndlessFilesAndInputsAreRefusedAtTheirLimit) {
  auto env = tests::platform::CLIEnv::start(fixture(json::array()), cliOptions());
  ASSERT_TRUE(env) << env.error().what();
  (*env)->env["PATH"] = "/usr/bin:/bin";
  struct Case {
    const char* shell;  // runs the program as "$@"
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {R"("$@")",
       {"services", "apply", "-f", "/dev/zero"},
       "Error: error reading YAML descriptor from file /dev/zero: read /dev/zero: larger than "
       "8388608 bytes\n"},
      {R"("$@" < /dev/zero)",
       {"services", "apply"},
       "Error: error reading YAML descriptor from stdin: read /dev/stdin: larger than 8388608 "
       "bytes\n"},
      {R"(yes | "$@")",
       {"projects", "observability", "apply"},
       "Error: error reading YAML descriptor from stdin: read /dev/stdin: larger than 8388608 "
       "bytes\n"},
      {R"("$@")",
       {"secrets", "create", "generic", "zz", "--from-file", "k=/dev/zero"},
       "Error: error reading secret from file /dev/zero: read /dev/zero: larger than 1048576 "
       "bytes\n"},
      {R"("$@")",
       {"config", "list", "--config", "/dev/zero"},
       "Error: unable to read config file /dev/zero: read /dev/zero: larger than 4194304 "
       "bytes\n"},
      {R"("$@")",
       {"config", "set", "a", "b", "--config", "/dev/full"},
       "Error: unable to read config file /dev/full: read /dev/full: larger than 4194304 "
       "bytes\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = (*env)->argv(c.args);
    argv.insert(argv.begin(), {"/bin/sh", "-c", c.shell, "sh"});
    SCOPED_TRACE(c.shell + std::string(" ") + c.args[0] + " " + c.args[1]);
    auto r = testsupport::runProcess(argv, {.env = (*env)->env});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
