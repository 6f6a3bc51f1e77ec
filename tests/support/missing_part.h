// For a test whose real part (a program of scripts/packages.txt, root, a working container
// engine) is missing on this machine. On a developer's machine the test is skipped, and ctest
// shows it as skipped; in CI (CI set, as .ci/run sets it) every part is expected, so a missing
// one fails the test instead of letting it pass unseen.
//
//   if (!haveTmux()) TOVRA_MISSING_PART() << "tmux is not installed";
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace testsupport {

inline bool inCI() {
  const char* v = std::getenv("CI");
  std::string_view ci = v ? v : "";
  return !ci.empty() && ci != "0" && ci != "false";
}

inline ::testing::TestPartResult::Type missingPartResult() {
  return inCI() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

}  // namespace testsupport

#define TOVRA_MISSING_PART()                                                                       \
  return ::testing::internal::AssertHelper(::testsupport::missingPartResult(), __FILE__, __LINE__, \
                                           "a part this test needs is missing") =                  \
             ::testing::Message()
