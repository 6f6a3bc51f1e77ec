/*
 * Runs OpenBrowser against a fake xdg-open, a script that writes down its arguments. The fixture
 * points PATH at a private folder, so no real browser starts, and a test that skips installOpener
 * sees a machine without an opener.
 */
#include "cli/internal/command/browser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tovra::command {
namespace {

namespace fs = std::filesystem;

class OpenBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folders.
    dir_ = fs::temp_directory_path() / ("tovra-browser-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Restored because the environment belongs to the whole process and outlasts the test.
    setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // An opener that records each argument on its own line.
  void installOpener() {
    fs::path opener = dir_ / "xdg-open";
    // The script writes a temporary file and then renames it, so "args" appears only once it is
    // complete.
    std::string args = (dir_ / "args").string();
    // PATH holds only this folder, so the script names mv by its full path.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << args << ".tmp && /bin/mv "
                          << args << ".tmp " << args << "\n";
    fs::permissions(opener, fs::perms::owner_all);
  }
  std::string recordedArgs() {
    // OpenBrowser does not wait for the opener, so this polls up to 200 times 10 ms, about 2
    // seconds. If nothing was recorded, the result is "".
    for (int i = 0; i < 200 && !fs::exists(dir_ / "args"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(dir_ / "args");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::string oldPath_;
};

TEST_F(OpenBrowserTest, PassesTheAddressAsOneArgument) {
  installOpener();
  // Shell metacharacters stay part of the one argument.
  ASSERT_TRUE(OpenBrowser("https://example.test/a?b=1&c=$(id); x").has_value());
  EXPECT_EQ(recordedArgs(), "https://example.test/a?b=1&c=$(id); x\n");
}

TEST_F(OpenBrowserTest, RefusesOtherSchemes) {
  installOpener();
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "-h", "ftp://x", ""}) {
    SCOPED_TRACE(bad);
    auto r = OpenBrowser(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), std::string("refusing to open \"") + bad +
                                    "\": only http and https addresses can be opened");
  }
  // The scheme is matched without regard to case, and the address is passed on as typed.
  EXPECT_TRUE(OpenBrowser("HTTP://example.test").has_value());
  EXPECT_EQ(recordedArgs(), "HTTP://example.test\n");
}

// The folder on PATH is empty here, so the spawn itself fails.
TEST_F(OpenBrowserTest, ReportsAMissingOpener) {
  auto r = OpenBrowser("http://example.test");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "exec: \"xdg-open\": No such file or directory");
}

}  // namespace
}  // namespace tovra::command
