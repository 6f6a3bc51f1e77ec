/*
 * Checks both helpers through their exact results, error texts included: the shell choice as a
 * table of cases, the index page as one full string.
 */
#include "cli/internal/command/builtins.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tovra::command {
namespace {

TEST(Builtins, ChooseShell) {
  using V = std::vector<std::string>;
  // An empty err means success is expected and want is compared. Otherwise only the error text is
  // checked, and the Shell::Bash in want is a filler.
  struct Case {
    const char* name;
    std::string flag;
    V args;
    std::string env;
    Shell want;
    std::string err;
  } cases[] = {
      {"from SHELL", "", {}, "/usr/bin/zsh", Shell::Zsh, ""},
      {"argument wins over SHELL", "", {"BASH", "x"}, "/bin/zsh", Shell::Bash, ""},
      {"flag wins over argument", "fish", {"bash"}, "", Shell::Fish, ""},
      {"windows name", "", {}, "C:/x/powershell.exe", Shell::PowerShell, ""},
      {"no shell",
       "",
       {},
       "",
       Shell::Bash,
       "valid arguments 'bash', 'zsh', 'fish' or 'powershell'"},
      {"unknown, as typed", "", {"Tcsh"}, "", Shell::Bash, "unknown shell: Tcsh"},
      {"unknown from SHELL", "", {}, "/bin/tcsh", Shell::Bash, "unknown shell: tcsh"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure, since all of them share the same assertions.
    SCOPED_TRACE(c.name);
    auto got = chooseShell(c.flag, c.args, c.env);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

TEST(Builtins, MarkdownIndex) {
  // The page shows local time, so the zone is fixed to make the expected text the same on every
  // machine; tzset makes the change take effect.
  setenv("TZ", "UTC", 1);
  tzset();
  std::time_t when = 1709647620;  // 2024-03-05 14:07 UTC
  // The paths are given out of order to exercise the sorting. "out/tovra.md" comes first because
  // '.' sorts before '_'.
  std::string got = markdownIndex(
      "tovra", "2.0.61", when, {"out/tovra_services_list.md", "out/tovra.md", "out/tovra_auth.md"});
  EXPECT_EQ(
      got,
      "# tovra reference documentation\n\nThis is the reference documentation for the `tovra` "
      "command.\n\n@@toc { depth=1 }\n\n*This documentation was generated on 05 Mar 24 14:07 "
      "UTC for version 2.0.61 of `tovra`*.\n\n@@@index\n\n"
      "* [out/tovra](out/tovra.md)\n"
      "* [out/tovra auth](out/tovra_auth.md)\n"
      "* [out/tovra services list](out/tovra_services_list.md)\n"
      "\n@@@\n");
}

}  // namespace
}  // namespace tovra::command
