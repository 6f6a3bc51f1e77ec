// The help of every command of the tree, byte for byte as `--help` prints it
// (and `help` of the root), against the copy kept in testdata/help.golden: a
// change that touches help by accident shows here. After a change that means
// to alter help, write the copy anew and read its diff:
//
//   TOVRA_UPDATE_HELP_GOLDEN=1 ctest --test-dir build -R tovra_help_golden_test
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cmd/tovra/commands.h"
#include "tests/support/process.h"

namespace tovra::cmd {
namespace {

constexpr const char* kUpdate = "TOVRA_UPDATE_HELP_GOLDEN";
constexpr std::string_view kHeader = "##### ";

std::string goldenPath() {
  const char* src = std::getenv("TOVRA_TEST_SRCDIR");
  return std::string(src ? src : "..") + "/cli/cmd/tovra/testdata/help.golden";
}

// The words that name every command below `cmd`, `cmd` itself first, hidden
// ones included: they print help all the same.
void collect(Command& cmd, std::vector<std::string> path,
             std::vector<std::vector<std::string>>& paths) {
  paths.push_back(path);
  for (auto& child : cmd.Commands()) {
    std::vector<std::string> below = path;
    below.emplace_back(child->Name());
    collect(*child, below, paths);
  }
}

// One run of the program on a fresh tree, as main runs it, with an empty home
// and environment so that nothing of the machine shows in the text.
std::string helpOf(const std::string& home, const cmdline::Args& args) {
  std::istringstream in;
  std::ostringstream out, err;
  App app{in, out, err};
  app.home = home;
  app.getenv = [](const std::string&) { return std::string(); };
  Command root = createRootCommand(app);
  cmdline::Outcome outcome = cmdline::Execute(root, args, out, err);
  std::string text = std::string(kHeader) + "tovra";
  for (const std::string& a : args) text += " " + a;
  text += "\n" + out.str();
  if (!err.str().empty()) text += "----- stderr\n" + err.str();
  if (!outcome.result) text += "----- error: " + outcome.result.error().text() + "\n";
  return text;
}

// Help that tells what to run next names the program as the process was
// started, here the test itself: the copy names it as a user types it.
std::string asTyped(std::string text) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string self;
  if (!std::getline(in, self, '\0') || self.empty()) return text;
  for (size_t at = text.find(self); at != std::string::npos; at = text.find(self, at + 5))
    text.replace(at, self.size(), "tovra");
  return text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

TEST(HelpGolden, EveryCommandsHelpIsAsKept) {
  testsupport::TempDir home;
  // `help` runs the pre-run step, whose update check would go out to the
  // downloads site: the cache says it is done until the end of time.
  std::filesystem::create_directories(home.path() + "/.tovra");
  std::ofstream(home.path() + "/.tovra/cache.yaml")
      << "check-expiration-date: 9999-12-31T23:59:59Z\n";
  std::vector<std::vector<std::string>> paths;
  {
    std::istringstream in;
    std::ostringstream out, err;
    App app{in, out, err};
    Command root = createRootCommand(app);
    collect(root, {}, paths);
  }
  std::string dump = helpOf(home.path(), {"help"});
  for (std::vector<std::string> path : paths) {
    path.emplace_back("--help");
    dump += helpOf(home.path(), path);
  }

  dump = asTyped(std::move(dump));

  if (const char* update = std::getenv(kUpdate); update && *update) {
    std::ofstream(goldenPath(), std::ios::binary) << dump;
    GTEST_SKIP() << "wrote " << goldenPath();
  }
  std::ifstream file(goldenPath(), std::ios::binary);
  ASSERT_TRUE(file) << "no " << goldenPath() << "; write it with " << kUpdate << "=1";
  std::string golden((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (dump == golden) return;

  std::vector<std::string> want = lines(golden), got = lines(dump);
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  std::string command = "(before the first command)";
  size_t start = 0;
  for (size_t k = 0; k < i && k < got.size(); ++k)
    if (got[k].starts_with(kHeader)) command = got[k].substr(kHeader.size()), start = k;
  ADD_FAILURE() << "help differs from " << goldenPath() << " at `" << command << "`, line "
                << i - start
                << " of its text:\n  kept: " << (i < want.size() ? want[i] : "(end of file)")
                << "\n  now:  " << (i < got.size() ? got[i] : "(end of output)")
                << "\nIf the change is meant, write the file anew with " << kUpdate
                << "=1 and commit its diff.";
}

}  // namespace
}  // namespace tovra::cmd
