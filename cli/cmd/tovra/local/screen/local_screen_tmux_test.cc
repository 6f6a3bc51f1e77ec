// The status screen as a real terminal shows it.
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/missing_part.h"
#include "tests/support/tmux.h"

namespace {

// The path of the sample program under TOVRA_TEST_BINDIR, or under the working directory when the
// variable is unset and getenv returns null.
std::string sample() {
  const char* bin = std::getenv("TOVRA_TEST_BINDIR");
  return std::string(bin ? bin : ".") + "/cli/cmd/tovra/folders/local/screen/local_screen_sample";
}

TEST(StatusScreen, DrawnOverTheSpinner) {
  if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "no tmux";
  testsupport::TmuxPane pane({}, {sample(), "3"}, 80, 12);
  // The hint is the last line of the frame, so once it shows, the lines above it are drawn as
  // well.
  ASSERT_TRUE(pane.shows("(use Ctrl+C to quit)")) << pane.screen();
  std::string rule(62, '-');
  // Eight drawn lines and four blank ones fill the 12 rows; nothing of the spinner's text is left
  // on row 1.
  EXPECT_EQ(pane.screen(), "Tovra runtime version: 1.4.2\n" + rule +
                               "\n"
                               "> Tovra Local Console is running at:  http://localhost:3000\n"
                               " - service-1 is running at:           localhost:9001\n"
                               " - service-2 failed to start.\n"
                               " - service-3 is running at:           localhost:9003\n" +
                               rule + "\n(use Ctrl+C to quit)\n\n\n\n\n");
}

// Lines beyond the terminal are not written, so the frame does not scroll.
TEST(StatusScreen, TallFrameKeepsItsHead) {
  if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "no tmux";
  testsupport::TmuxPane pane({}, {sample(), "10"}, 80, 5);
  // Names sort as text, so service-10 follows service-1 and lands on the fifth and last row, after
  // the version, the rule, the console and service-1. Had the frame scrolled, the version line
  // would be gone.
  ASSERT_TRUE(pane.shows(" - service-10")) << pane.screen();
  EXPECT_EQ(pane.screen(), "Tovra runtime version: 1.4.2\n" + std::string(62, '-') +
                               "\n"
                               "> Tovra Local Console is running at:  http://localhost:3000\n"
                               " - service-1 is running at:           localhost:9001\n"
                               " - service-10 is running at:          localhost:9010\n");
}

}  // namespace
